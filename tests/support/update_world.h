#pragma once
// One user's world for the update road, in this process: a throw-away HOME holding the per-user
// install of 1.0.5 that this copy runs from, the fake service serving the feed and packages over
// HTTPS, a release key built in (and another key), and the restart caught: the new executable is
// started as a child with the arguments it was given. Each arrangement below sets up one kind of
// release for the tables of the update tests.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_brov.h"
#include "net/service.h"
#include "support/releases.h"
#include "windows/update/layout.h"
#include "windows/update/updater.h"

namespace tolvi::testing {

class UpdateWorld {
 public:
  UpdateWorld() {
    setenv("HOME", home_.path().c_str(), 1);
    brov_.start();
    brov_.point_client_here();
    key_ = make_key(work_ / "keys", "release");
    other_key_ = make_key(work_ / "keys", "other");
    update::testing::set_public_key(key_.built_in_form());
    update::testing::set_restart(
        [this](const std::filesystem::path& exe, const std::vector<std::string>& args) {
          run_tool(args);
          std::lock_guard lock(mutex_);
          restarted_.push_back(exe);
        });
    fresh_install();
  }
  ~UpdateWorld() {
    update::testing::set_restart({});
    update::testing::set_running_executable({});
    update::testing::set_public_key({});
    lib::testing::set_update_feed({});
  }
  UpdateWorld(const UpdateWorld&) = delete;
  UpdateWorld& operator=(const UpdateWorld&) = delete;

  const std::filesystem::path& home() const { return home_.path(); }
  fake::FakeBrov& brov() { return brov_; }
  // The executables started in place of this process so far (each counted once it ended).
  std::vector<std::filesystem::path> restarted() const {
    std::lock_guard lock(mutex_);
    return restarted_;
  }
  std::filesystem::path new_executable() const {
    return versions_folder(home()) / "1.0.6" / "bin" / "brov-dictation";
  }

  // The per-user install as scripts/install.sh leaves it: 1.0.5 only, this copy running from it;
  // the feed at the fake, answering 404 until an arrangement publishes something.
  void fresh_install() {
    lib::testing::set_update_feed(brov_.base_url() + std::string(fake::kFeedPath));
    update::testing::set_running_executable(install_recording_version(home(), "1.0.5"));
    for (const char* version : {"1.0.6", "1.0.7"})
      std::filesystem::remove(home() / ("started-" + std::string(version)));
    brov_.reset_answers();
    brov_.clear_requests();
    std::lock_guard lock(mutex_);
    restarted_.clear();
  }

  // Opens the first connection to the fake (the slow one of a process) before time runs fast.
  bool warm_up() {
    net::Request request;
    request.url = brov_.base_url() + "/warm-up";
    return lib::shared_http_client().send(request).has_value();
  }

  std::filesystem::path package(const std::string& version) {
    return make_recording_package(work_.path(), version);
  }
  std::string download_path(const std::string& version) const {
    return "/dictation/download/brov-dictation-" + version + "-linux-x86_64.tar.gz";
  }
  // Offers `version` in the feed with `signature` and serves `package` (or `bytes` in its place).
  void publish(const std::string& version, const std::filesystem::path& package,
               const std::string& signature, std::optional<std::string> bytes = std::nullopt) {
    fake::Answer file;
    file.body = bytes ? *bytes : read_bytes(package);
    file.content_type = "application/gzip";
    const std::string path = "/dictation/download/" + package.filename().string();
    brov_.answer("GET", path, file);
    brov_.answer("GET", std::string(fake::kFeedPath),
                 fake::Answer::json(200, feed_json(version, brov_.base_url() + path, signature)));
  }

  // ---- arrangements ----
  void feed_down() { brov_.answer("GET", std::string(fake::kFeedPath), fake::Answer::dropped()); }
  void no_feed() {}
  void offer_same_version() { offer_signed("1.0.5", "1.0.5", key_); }
  void offer_older_version() { offer_signed("1.0.4", "1.0.4", key_); }
  void publish_good() { offer_signed("1.0.6", "1.0.6", key_); }
  void publish_legacy() {
    const auto p = package("1.0.6");
    publish("1.0.6", p,
            sign_with_comment(p, key_, "timestamp:1\tversion:1.0.6\tplatform:linux-x86_64", true)
                .value());
  }
  void publish_tampered() {
    const auto p = package("1.0.6");
    std::string bytes = read_bytes(p);
    bytes[bytes.size() / 2] ^= 0x01;
    publish("1.0.6", p, sign_release(p, "1.0.6", key_).value(), bytes);
  }
  void publish_with_other_key() { offer_signed("1.0.6", "1.0.6", other_key_); }
  // A validly signed older release offered under a newer version.
  void publish_rollback() {
    const auto p = package("1.0.4");
    publish("1.0.6", p, sign_release(p, "1.0.4", key_).value());
  }
  void publish_for_other_platform() {
    const auto p = package("1.0.6");
    publish("1.0.6", p,
            sign_with_comment(p, key_, "timestamp:1\tversion:1.0.6\tplatform:linux-aarch64", false)
                .value());
  }
  void publish_unreadable_signature() { publish("1.0.6", package("1.0.6"), "not a signature\n"); }
  void plain_http_feed() {
    publish_good();
    lib::testing::set_update_feed("http://127.0.0.1:" + std::to_string(brov_.port()) +
                                  std::string(fake::kFeedPath));
  }
  void plain_http_download() {
    const auto p = package("1.0.6");
    std::string url = brov_.base_url() + download_path("1.0.6");
    url.replace(0, 5, "http");
    brov_.answer(
        "GET", std::string(fake::kFeedPath),
        fake::Answer::json(200, feed_json("1.0.6", url, sign_release(p, "1.0.6", key_).value())));
  }
  void redirect_to_plain_http() {
    publish_good();
    fake::Answer moved;
    moved.status = 302;
    moved.content_type.clear();
    moved.headers = {{"Location", "http://127.0.0.1:1/elsewhere.tar.gz"}};
    brov_.answer("GET", download_path("1.0.6"), moved);
  }
  void truncate_download() {
    publish_good();
    fake::Answer cut;
    cut.body = read_bytes(work_ / "brov-dictation-1.0.6-linux-x86_64.tar.gz");
    cut.content_type = "application/gzip";
    cut.cut_after = cut.body.size() / 2;
    brov_.answer("GET", download_path("1.0.6"), cut);
  }
  // Half the package, then a clean close of the connection, as a server that gave up would.
  void end_download_early() { end_download_early_in(false); }
  // The same, sent in chunks: the close comes between two chunks.
  void end_chunked_download_early() { end_download_early_in(true); }
  void run_from_build_tree() {
    publish_good();
    update::testing::set_running_executable(std::filesystem::path(TOLVI_BINARY_DIR) / "src" /
                                            "brov-dictation");
  }

 private:
  void end_download_early_in(bool chunks) {
    publish_good();
    fake::Answer cut;
    cut.body = read_bytes(work_ / "brov-dictation-1.0.6-linux-x86_64.tar.gz");
    cut.content_type = "application/gzip";
    cut.headers = {{"Connection", "close"}};
    cut.end_after = cut.body.size() / 2;
    cut.chunked = chunks;
    brov_.answer("GET", download_path("1.0.6"), cut);
  }
  // A package holding `version`, signed as `signed_as`, offered as `signed_as`.
  void offer_signed(const std::string& version, const std::string& signed_as,
                    const MinisignKey& key) {
    const auto p = package(version);
    publish(signed_as, p, sign_release(p, signed_as, key).value());
  }

  TempDir home_;
  TempDir work_;
  fake::FakeBrov brov_;
  MinisignKey key_;
  MinisignKey other_key_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> restarted_;
};

// This process's arguments, as /proc/self/cmdline holds them.
inline std::vector<std::string> own_arguments() {
  const std::string all = read_bytes("/proc/self/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace tolvi::testing
