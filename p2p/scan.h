// Checked readers for the numbers, ports, addresses and endpoints in the engine's text payloads.
// They read what the protocol's scanf formats ("%d", "%hd", "%[0-9,.]:%hd") read, but every
// value is range-checked instead of overflowing, and an address is only ever a dotted IPv4 text:
// nothing here resolves a name.
#pragma once

#include <cstdint>

// A decimal integer with an optional sign, after optional blanks ("%d"). Returns the first
// character after it, or null when no digit follows or the value does not fit 32 bits (then
// *out is left as it was).
const char* scan_int(const char* p, int32_t* out);

// A port as peers print it, "%d" or "%hd": a decimal integer from -32768 to 65535, taken as its
// unsigned 16-bit value (-25536 is port 40000). Returns the first character after it, or null
// (nothing read, *out untouched) when there is no number or it lies outside that range.
const char* scan_port(const char* p, uint16_t* out);

// An unsigned count as "%u" reads it: a decimal integer from -2147483648 to 4294967295, taken
// modulo 2^32. Returns the first character after it, or null (nothing read).
const char* scan_u32(const char* p, uint32_t* out);

// Reads up to `count` integers separated by '|' ("%d|%d|..."). Returns how many matched; the
// values after the first mismatch keep what they held.
int scan_ints(const char* text, int32_t* values, int count);

// True when text is exactly a dotted IPv4 address: four decimal numbers of one to three digits
// (no leading zeros) joined by dots, the first 1 to 255 and the others 0 to 255, and nothing
// else (no blanks, no sign, nothing after the fourth number). *address_net (may be null) receives it in network
// byte order.
bool scan_dotted_ipv4(const char* text, uint32_t* address_net);

// Reads an endpoint entry "%[0-9,.]:%hd": a run of digits, commas and dots, a colon and a port as
// scan_port reads it (characters after the port are not examined). The address part is copied
// into `address` (it must fit with its NUL). False when the entry does not match; an entry of the
// IPv6 form ("address-port") does not.
bool scan_endpoint(const char* entry, char* address, int address_size, uint16_t* port);
