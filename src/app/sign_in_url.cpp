// The sign-in address mode: prints the browser sign-in address and ends.
#include "account/sign_in.h"
#include "app/startup.h"
#include "net/origin.h"
#include "net/service.h"
#include "util/gobj.h"

namespace tolvi::lib {

void run_sign_in_url_mode(const Args& args) {
  auto url = util::Ref<GUri>::adopt(parse_url(api_base()));
  if (!url) fatal("api url");
  set_api_origin(url.get());
  // A fresh PKCE pair each time; nothing of it is kept.
  const auth_flow::PendingSignIn pair = auth_flow::new_pkce();
  write_output(args, auth_flow::authorize_url(pair.challenge, pair.state));
}

}  // namespace tolvi::lib
