#include "base/web_address.h"

#include <gtest/gtest.h>

#include <string>

namespace halvern {
namespace {

TEST(WebAddress, TakesHttpAndHttpsWithAHostAsWritten) {
  for (const char* text :
       {"https://relay.halvern.dev/", "http://127.0.0.1:7777/signin?c=1#top",
        "HTTPS://Relay.Example", "hTTp://[::1]:8080/x", "https://user:pw@host.example:443/p",
        "https://host.example?q", "https://host.example#f", "https://relay.example/%20;$(x)&`id`",
        "https://bücher.example/ä", "https://host.example:/"}) {
    EXPECT_TRUE(is_web_address(text)) << text;
  }
}

TEST(WebAddress, RefusesEveryOtherSchemeAndEveryTextABrowserWouldHaveToMend) {
  const std::string cases[] = {
      "",
      "file:///etc/passwd",
      "smb://host/share",
      "javascript:alert(1)",
      "mailto:someone@example.com",
      "halvern://app/index.html",
      "http:relay.example",             // no "//"
      "https:/relay.example",           // one slash
      "http://",                        // no host
      "https:///path",                  // empty authority
      "https://user@/path",             // a user, no host
      "https://:443/",                  // a port, no host
      "https://[::1/",                  // an unclosed bracket
      "https://host.example:80a/",      // a port that is not a number
      "https://host\\evil.example/",    // a backslash the parser reads as "/"
      " https://host.example/",         // leading space
      "https://host.example/a b",       // a space
      "https://host.example/\t",        // C0
      "https://host.example/\n",        // a line break
      "https://host.example/\x7f",      // DEL
      "https://host.example/\xc2\x85",  // C1 (NEL)
      "https://host.example/\xff",      // not UTF-8
      std::string("https://host.example/\0x", 23),
      "httpx://host.example/",
      "ftp://host.example/",
  };
  for (const std::string& text : cases) EXPECT_FALSE(is_web_address(text)) << text;
}

}  // namespace
}  // namespace halvern
