// Plain text out of the archived rich-text blob that Messages stores in `attributedBody`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qnl {

// Class names of the archive; a candidate text that begins with one of them is not a message.
inline constexpr std::array<std::string_view, 14> archive_class_names = {
    "NSAttributedString",
    "NSMutableAttributedString",
    "NSString",
    "NSMutableString",
    "NSDictionary",
    "NSMutableDictionary",
    "NSArray",
    "NSMutableArray",
    "NSObject",
    "NSNumber",
    "NSDate",
    "NSData",
    "NSConcreteAttributedString",
    "NSConcreteMutableAttributedString"};

// The first plausible length-prefixed UTF-8 run after a "+" close behind an "NSString"
// class marker, byte for byte; empty when there is none. Never reads outside `blob`.
std::string decode_attributed_body(std::span<const uint8_t> blob);

}  // namespace qnl
