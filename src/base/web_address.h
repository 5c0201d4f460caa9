#pragma once

#include <string_view>

namespace halvern {

/// True when `text` is, as it stands, an absolute web address that a browser takes for one and
/// nothing else does: "http://" or "https://" (the scheme in any case), then a non-empty
/// authority (up to the first "/", "?" or "#") whose host is not empty and whose port, when
/// given, is digits; and, in the whole text, valid UTF-8 with no control character (C0, DEL,
/// C1) and no space. A browser's parser would mend a space or a control character; the text is
/// handed on unchanged, so one that needs mending is refused instead. Backslashes are refused
/// in the authority, where a browser's parser reads them as "/" and so as the end of the host.
bool is_web_address(std::string_view text);

}  // namespace halvern
