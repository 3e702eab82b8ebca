#pragma once
// File writes that never leave a torn file behind.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvi::util {

// Creates the missing folders of `path`, writes `bytes` to `path` with ".new" appended, flushes
// it to disk and renames it over `path`. A reader sees the old content or the new, never a mix.
// A symbolic link at `path` stays a link: the file it leads to (link_target) is the one written,
// its ".new" beside it. The error is the operating system's text for the step that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes);

// The same for a file that holds personal data: readable and writable by its owner alone
// (mode 0600, whatever the umask and whatever mode a file left behind had).
std::expected<void, std::string> write_private_file_atomically(const std::filesystem::path& path,
                                                               std::string_view bytes);

// Reads a whole file as bytes.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Why a small file could not be had.
enum class ReadFault {
  Unreadable,  // missing, no permission, a read error
  NotRegular,  // a FIFO, a device, a folder
  TooLarge,    // more bytes than the reader takes
};
struct ReadError {
  ReadFault kind;
  std::string text;
};

// Reads a whole file of at most `cap` bytes when it is a regular file (a link to one included).
// Anything else (a FIFO, a device, a folder) is refused without waiting for it, so a file that
// someone replaced with a pipe can never block the reader; a larger file is refused after at
// most `cap` + 1 bytes were read, so a huge file never holds up or fills up the reader.
std::expected<std::string, ReadError> read_small_file(const std::filesystem::path& path,
                                                      std::size_t cap);

// Moves a file that is not what its name says out of the way whole, to "<name>.bad" beside it
// (over an earlier one), so that the next write under its name does not destroy it and the next
// start does not meet it again. Answers the name it now has, or the system's error text.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& file);

// Removes the ".new" twin that a write to `path` left when it was cut off (the process killed
// between creating and renaming it). Only for a start-up, before anything writes `path`.
void remove_unfinished_write(const std::filesystem::path& path);

// Where a write to `path` must go to change the file the user sees: `path` itself, or, when it
// is a symbolic link, the file it leads to (through up to 40 links; relative ones are read from
// the link's folder). Replacing the link itself would cut it off from its target.
std::filesystem::path link_target(const std::filesystem::path& path);

}  // namespace tolvi::util
