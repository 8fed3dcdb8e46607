/*
 * Checks that a URL loses its user info, query values and fragment while the parameter names stay,
 * and that listed secrets are replaced by *** in free text.
 */
#include "http/redact.h"

#include <gtest/gtest.h>

namespace lorvane::http {
namespace {

TEST(RedactURL, DropsUserinfoQueryValuesAndFragment) {
  struct Case {
    const char* url;
    const char* want;
  };
  // The user info ends at the last '@' before the host, so p@ss leaves nothing behind. A value
  // runs to the next '&', which takes v=w whole. Without a scheme the whole query goes.
  const Case cases[] = {
      {"http://host:8384/rest/events?since=3&limit=1", "http://host:8384/rest/events?since=&limit="},
      {"https://user:pw@host/a/b", "https://host/a/b"},
      {"http://user:p@ss@host?x=1", "http://host?x="},
      {"http://u:p@host", "http://host"},
      {"http://host/p?flag&key=v=w#frag", "http://host/p?flag&key="},
      {"http://host/p#a?b=c", "http://host/p"},
      {"host:8384/x?key=k", "host:8384/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(RedactSecrets, HidesEachSecretAndItsEncodedFormLongestFirst) {
  // abcdef has to be replaced before its prefix abc, or "***def" would remain; the empty secret
  // matches nothing.
  EXPECT_EQ(RedactSecrets("key abc and abcdef", {"abc", "abcdef", ""}), "key *** and ***");
  EXPECT_EQ(RedactSecrets("/files/a%20b and a b", {"a b"}), "/files/*** and ***");
  EXPECT_EQ(RedactSecrets("nothing here", {}), "nothing here");
}

}  // namespace
}  // namespace lorvane::http
