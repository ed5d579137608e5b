// Whole-file replacement that a crash or a kill can never leave half-written.
//
// The bytes go to the sibling "<name>.tmp" (the target's extension replaced
// by "json.tmp"), which is created with mode 0600 because the documents hold
// secrets, written completely, flushed to disk, and then renamed over the
// target; the folder is flushed afterwards so the rename itself survives a
// power cut. A reader of the target sees the old content or the new content,
// never a mixture or an empty file.
//
// Thread safety: none of its own. Two saves of the same target must not run
// at once (they share the temporary name); callers serialize them (the
// settings through ConfigSaver, other documents under their owner's lock).
//
// Errors: a failed step returns Error::io with the operating system's text;
// the target then keeps its previous content, and a temporary file may stay
// behind (the next save truncates and reuses it). write_json_atomic also logs
// every failure with the target's path, so a caller may ignore the result.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/platform/fd.h"
#include "core/json/json.h"
#include "core/result.h"

namespace qf::app::storage {

// The temporary sibling used while `target` is replaced.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Whether a replacement waits for the disk. kToDisk survives a power cut;
// kUntilRestart still never shows a reader half a file, but may be lost in a
// power cut: for files the program writes anew at every start (the control
// port file), whose loss a restart repairs, so a start does not wait for the
// disk.
enum class Flush { kToDisk, kUntilRestart };

// Replaces `target` with `bytes` through the temporary sibling.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               Flush flush = Flush::kToDisk);

// Replaces `target` with JSON text already in the pretty form. Text that is
// not valid UTF-8 is refused before anything is written (the strict reader
// would refuse the file at the next start): warn "cannot serialize".
Result<void> write_json_text_atomic(const std::filesystem::path& target, std::string_view json_text);

// Writes a document in the pretty two-space form (no final line break).
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Value& doc);

// A document described by a record, or by any codec (e.g. a list of records).
template <class C>
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Record<C>& record, const C& doc) {
  return write_json_text_atomic(target, record.to_pretty(doc));
}
template <class T>
Result<void> write_json_atomic(const std::filesystem::path& target, const json::Codec<T>& codec, const T& doc) {
  return write_json_text_atomic(target, codec.to_pretty(doc));
}

// How write_private_file makes the file: its mode (0700 for a program that
// is to be started), and whether a file already at `path` is an error
// (EEXIST) rather than replaced.
struct PrivateFileOptions {
  unsigned mode = 0600;
  bool exclusive = false;
};

// Creates or replaces `path` with `bytes` in place, without a temporary
// file: for files a crash may leave incomplete (received files, uploads,
// files rewritten at every start). Open to the owner only (options.mode),
// also when an older file had wider rights; a link at `path` is never
// followed. A failure gives the operating system's error number.
Result<void, int> write_private_file(const std::filesystem::path& path, std::string_view bytes,
                                     PrivateFileOptions options = {});

// Opens `path` for writing by write_private_file's rules (made or emptied,
// open to the owner only, a link never followed), for a file written a
// piece at a time; the descriptor, or the operating system's error number.
Result<platform::Fd, int> open_private_file(const std::filesystem::path& path, PrivateFileOptions options = {});

// Moves the file `from` to `to` only when nothing is at `to`: a file, a
// folder or a link there stays as it is and the move fails with EEXIST. The
// check and the move are one step of the file system (renameat2 with
// RENAME_NOREPLACE; on a file system without it, a hard link made and the
// old name removed), so no write racing it is ever replaced. A failure
// gives the operating system's error number; `from` then stays.
Result<void, int> move_to_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes the file's data to disk, retrying interrupted calls: 0, or the
// error number of the failure.
int flush_file(int fd);

// Flushes the folder's entries to disk, so a file made, renamed or removed
// in it stays so after a power cut. A failure is logged at warn level: it
// loses nothing a later flush cannot repair.
void flush_folder(const std::filesystem::path& folder);

// Writes every byte of `bytes` to `fd`, retrying short and interrupted
// writes: 0, or the error number of the failure (EIO for a write that takes
// nothing).
int write_all(int fd, std::string_view bytes);

// "<description> (os error <code>)": how an operating-system failure reads in
// error texts.
std::string os_error_text(int code);

}  // namespace qf::app::storage
