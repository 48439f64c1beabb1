/*
 * Checks login and saved-list texts against the rules and widths of field_limits.h, and words the
 * refusal. Both checks end in check_common, which measures the converted code-page bytes, so
 * widths count what is sent, not UTF-8 bytes.
 */
#include "client/field_limits.h"

#include "client/text_codec.h"

namespace {

FieldProblem check_common(TextField field, std::string_view utf8) {
    if (utf8.empty()) return FieldProblem::Empty;
    // The UTF-8 text is tested for '|' before conversion, so a plain bar gives Separator rather
    // than Unsendable.
    if (field == TextField::Serial && utf8.find('|') != std::string_view::npos) return FieldProblem::Separator;
    std::string wire = to_gbk(utf8);
    // A rare character's second byte may be '|' in the code page.
    if (field == TextField::Serial && wire.find('|') != std::string::npos) return FieldProblem::Unsendable;
    // Example: four Chinese characters are 12 UTF-8 bytes but 8 code-page bytes, and the 8 are
    // compared with the width.
    if (wire.size() > field_width(field)) return FieldProblem::TooLong;
    return FieldProblem::None;
}

}  // namespace

size_t field_width(TextField field) {
    switch (field) {
        case TextField::Name: return kNameBytes;
        case TextField::Serial: return kSerialBytes;
        case TextField::Account: return kAccountBytes;
        case TextField::Password: return kPasswordBytes;
    }
    return 0;
}

FieldProblem check_login_field(TextField field, std::string_view utf8) { return check_common(field, utf8); }

FieldProblem check_list_field(TextField field, std::string_view utf8) {
    if (utf8.empty()) return FieldProblem::Empty;
    if (utf8.find_first_of("\r\n") != std::string_view::npos) return FieldProblem::LineBreak;
    // The name may hold '|' because it is the rest of its saved line; the other three fields may
    // not.
    if (field != TextField::Name && utf8.find('|') != std::string_view::npos) return FieldProblem::Separator;
    return check_common(field, utf8);
}

std::string field_refusal(std::string_view label, TextField field, FieldProblem problem) {
    std::string l(label);
    switch (problem) {
        case FieldProblem::None: return {};
        case FieldProblem::Empty: return "请输入" + l + "!";
        case FieldProblem::TooLong:
            return l + "太长，最多" + std::to_string(field_width(field)) + "个字节(一个汉字占2个)!";
        case FieldProblem::Separator: return l + "不能包含“|”!";
        case FieldProblem::LineBreak: return l + "不能包含换行!";
        case FieldProblem::Unsendable: return l + "含有无法传送的字符!";
    }
    return {};
}
