// SPDX-License-Identifier: MIT
// Base64 as etcd's JSON gateway writes keys and values (RFC 4648, with
// padding).
#pragma once

#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);

// Appends the bytes text decodes to out.  Returns false, leaving out as it
// may have grown, when text is no base64.
bool base64_decode(std::string_view text, std::string &out);
