// Which handed-over argument lists carry a link of the program's scheme.
#include <gtest/gtest.h>

#include "app/second_launch.h"

namespace tolvi::single {
namespace {

TEST(SecondLaunchLink, OnlyArgumentsAfterTheProgramPathWithTheWholePrefixMatch) {
  struct Case {
    std::vector<std::string> args;
    bool link;
  };
  const Case cases[] = {
      {{"/usr/bin/brov-dictation"}, false},
      {{"/usr/bin/brov-dictation", "brov-dictation://auth/callback?code=1"}, true},
      {{"/usr/bin/brov-dictation", "BROV-DICTATION://auth/callback"}, true},
      {{"/usr/bin/brov-dictation", "--autostart", "brov-dictation://settings"}, true},
      {{"/usr/bin/brov-dictation", "brov-dictation://"}, true},
      {{"/usr/bin/brov-dictation", "brov-dictation:/"}, false},
      {{"/usr/bin/brov-dictation", "brov-dictation:settings"}, false},
      {{"/usr/bin/brov-dictation", " brov-dictation://x"}, false},
      {{"/usr/bin/brov-dictation", "brov-dictatıon://x"}, false},  // non-ASCII within the prefix
      {{"brov-dictation://program-path-only"}, false},
      {{"/usr/bin/brov-dictation", "--autostart"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_scheme_link(c.args), c.link) << c.args.back();
}

}  // namespace
}  // namespace tolvi::single
