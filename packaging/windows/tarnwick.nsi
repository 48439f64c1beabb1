; Installer of the Tarnwick client for Windows (64-bit): tarnwick.exe, tarnwick-cli.exe, a
; Start-menu entry and an uninstaller. The TAP-Windows driver is third-party and not shipped:
; the program installs it on first start from a "driver" folder beside it holding devcon.exe and
; OemWin2k.inf (with the driver's .sys and .cat), which the user copies there (README, "Windows").
;
; makensis -DBIN_DIR=<folder with the programs> -DOUT_FILE=<setup.exe> -DVERSION=1.2.4 tarnwick.nsi
Unicode true
Target amd64-unicode   ; a 64-bit installer for the 64-bit programs
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "x64.nsh"
!include "LogicLib.nsh"

!ifndef VERSION
  !define VERSION "1.2.4"
!endif
!define PRODUCT "QuenthalVPN客户端"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Tarnwick"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Tarnwick ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=2052 "CompanyName" "Brimlet"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Brimlet"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "本程序需要 64 位 Windows。"
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "Tarnwick"
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\tarnwick.exe"
  File "${BIN_DIR}\tarnwick-cli.exe"
  ; Where the TAP-Windows driver's files go (not shipped here).
  CreateDirectory "$INSTDIR\driver"
  FileOpen $0 "$INSTDIR\driver\README.txt" w
  FileWrite $0 "Put the TAP-Windows driver package (tap0901) here: devcon.exe, OemWin2k.inf, tap0901.sys, tap0901.cat.$\r$\n"
  FileWrite $0 "tarnwick.exe installs it from this folder the first time no TAP adapter opens.$\r$\n"
  FileClose $0

  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tarnwick.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Brimlet"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwick.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tarnwick.exe"
  Delete "$INSTDIR\tarnwick-cli.exe"
  Delete "$INSTDIR\driver\README.txt"
  RMDir "$INSTDIR\driver"   ; only when empty: the driver's files are the user's
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The settings (HKLM\Software\Brimlet\Tarnwick, the saved gateways and password) stay for a
  ; later installation, as does the user's Run entry, which names a program no longer there.
SectionEnd
