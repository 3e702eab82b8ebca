#pragma once
// The per-user install that the updater owns: under the data folder, "versions/<version>/" holds
// each installed version's tree (bin/brov-dictation, share/...) and "versions/current" is a link
// to the one that starts. scripts/install.sh makes the first; the updater adds the next, switches
// the link by a rename and keeps the version before until the next install succeeds.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"

namespace tolvi::update {

// The executable inside a version's folder.
inline constexpr std::string_view kExecutable = "bin/brov-dictation";

// <data folder>/versions; none without a data folder.
std::optional<std::filesystem::path> install_root();

// Where this copy runs from, when that is a per-user install.
struct InstallPlace {
  std::filesystem::path root;  // the install root, links resolved
  std::string running;         // the version folder this copy runs from
};
// The place of this copy, or the sentence saying that this copy is not such an install (a build
// tree, a system package) and is left as it is.
std::expected<InstallPlace, std::string> this_copy_place();

// An unnamed file in the install root for a download: it never shows in the folder and is gone
// when closed.
std::expected<util::UniqueFd, std::string> new_package_file(const InstallPlace& place);

// Whether the install lock of this install opens, as every install needs it to (a missing one
// the install makes); the reason when it does not.
std::expected<void, std::string> install_lock_opens(const InstallPlace& place);

// Unpacks the package at `package_fd` into a fresh folder, gives it the name `version` once it is
// complete and on the disk, switches "current" to it and removes the versions before the one that
// was current (the one this copy runs from stays too, and so does any that another running copy
// holds). Copies under one HOME take turns: a copy waits while another installs, and a complete
// `version` that another copy installed is taken as it is. Gives the new version's executable;
// when "current" names a newer version already, nothing is installed and that one's is given.
std::expected<std::filesystem::path, std::string> install_version(const InstallPlace& place,
                                                                  int package_fd,
                                                                  std::string_view version);

// Marks the version folder this copy runs from (when it is a per-user install) as held for the
// life of the process: no other copy's install removes it meanwhile.
void hold_running_version();

// Starts `executable` in place of this process, with this process's arguments. Returns only when
// that failed, with the reason.
std::string restart_into(const std::filesystem::path& executable);

#ifdef TOLVI_TEST_HOOKS
namespace testing {
// The path this copy runs from, in place of the process's own (empty: the process's own again).
void set_running_executable(std::filesystem::path path);
// Called with the executable and its arguments in place of starting it; restart_into then
// returns an empty reason. An empty function starts it for real again.
void set_restart(
    std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> fn);
}  // namespace testing
#endif

}  // namespace tolvi::update
