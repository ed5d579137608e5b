// Receiving a clip from another device of a group, after the sealed
// dispatch has opened it, checked its sender and found that it may be taken.
//
// receive_clip turns the clip into clipboard content (saving the files of a
// file clip under "clipfiles/<folder>/" of the data folder first), asks the
// clipboard thread to write it without sharing it again, records it in the
// history as "remote", and tells the user with a sound and a pet event. Its
// result is what the dispatch sends back to the sender in the
// acknowledgement.
//
// install (clipsync.h) registers the clip kind inside group envelopes in the
// device's inbox (kinds.cpp) and hands the clips it takes to
// receive_clip_blocking. The checks of a file clip's list and names
// (clip_files.cpp) are pure, so the fuzz targets drive them alone.
//
// Thread safety: receive_clip may run on several threads at once; the
// recent-ids check makes sure two copies of one clip are handled once. It
// blocks for up to 20 s on the clipboard thread, so it belongs on a thread
// that may block: receive_clip_blocking runs it from a coroutine, on the
// runtime's blocking pool, or for a picture on the picture lane its
// decoder ran on.
//
// Errors: the error text goes to the sender unchanged; nothing is logged
// for failures here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/pictures/pictures.h"
#include "app/platform/fd.h"
#include "app/runtime/runtime.h"
#include "app/transport/inbox.h"
#include "core/crypto/bytes.h"
#include "core/protocol/payload.h"
#include "core/protocol/records.h"
#include "core/result.h"

namespace qf::app::clipsync {

// Texts the sender sees.
inline constexpr std::string_view kErrSyncOff = "синхронизация выключена на получателе";
inline constexpr std::string_view kErrTextNotUtf8 = "text is not UTF-8";
inline constexpr std::string_view kErrBadFileList = "bad file list";
inline constexpr std::string_view kErrClipboardNotReady = clipboard::kErrNotReady;

// Limits of a received file clip. Its payload is held in memory, or in
// temporary files while it arrives, so the byte limit bounds what one clip
// may cost.
inline constexpr std::size_t kMaxReceivedFiles = 20;
inline constexpr std::uint64_t kMaxReceivedFileBytes = 104'857'600;  // 100 MiB

// Received file names keep at most this many characters, and (so that "N "
// in front still fits a Linux file name of 255 bytes) at most this many
// bytes of UTF-8.
inline constexpr std::size_t kMaxReceivedNameChars = 180;
inline constexpr std::size_t kMaxReceivedNameBytes = 240;

// Success, or the text answered to the sender.
using ClipResult = Result<void, std::string>;

// The folder of received clip files in the data folder: "clipfiles".
std::filesystem::path clip_files_dir(const AppState& state);

// Names of the temporary files of clips still arriving, directly in
// "clipfiles": no clip folder and no received file there starts with a dot.
inline constexpr std::string_view kArrivingFilePrefix = ".arriving-";

// The files of a file clip written while the envelope that carries them is
// opened (transport::PlacedPayload): each file's bytes go to a temporary
// file "clipfiles/.arriving-<uuid>" (owner-only, made on the blocking pool
// as its first bytes arrive), which receive_clip moves to its name in the
// clip's folder once every check passed. Destroyed before that, it removes
// them; the ones a stopped program left are removed at the next start
// (remove_arriving_files, clipsync.h).
class ArrivingFiles final : public transport::PlacedPayload {
 public:
  // `files` as the clip lists them, with file_list_fits holding; the file
  // writes run on `runtime`'s blocking pool.
  ArrivingFiles(std::filesystem::path clipfiles, const std::vector<msg::ClipFile>& files, Runtime& runtime);
  ArrivingFiles(const ArrivingFiles&) = delete;
  ArrivingFiles& operator=(const ArrivingFiles&) = delete;
  ~ArrivingFiles() override;

  asio::awaitable<void> take(crypto::ByteView bytes) override;

  // The bytes of all files together.
  std::uint64_t size() const { return size_; }

  // Moves the files into `folder` under `names` (unique_file_names of the
  // list), in order, and answers their paths; or the text of the first
  // failure, "<name>: <os error>", whether it was a write while the bytes
  // arrived or the move. Files moved before a failure stay, as files written
  // before a failed write do. Nothing at a file's place (a file, a folder,
  // a link) is ever replaced: that file fails with EEXIST.
  Result<std::vector<std::filesystem::path>, std::string> move_into(const std::filesystem::path& folder,
                                                                    const std::vector<std::string>& names);

 private:
  struct File {
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    std::filesystem::path temp;  // empty until made, and again once moved
    platform::Fd fd;
  };
  // On the blocking pool.
  void write(crypto::ByteView bytes);

  std::filesystem::path clipfiles_;
  std::vector<File> files_;
  std::uint64_t size_ = 0;
  std::size_t current_ = 0;
  Runtime& runtime_;
  // The file whose write failed first, and the error number.
  std::optional<std::pair<std::size_t, int>> failure_;
};

// Handles one received clip (see the top of this file). `sender_name` is
// the sender's own name; `meta` and `payload` are the clip as received (its
// checksum was verified when the frame was decoded), in the memory it was
// received and opened in: a file clip's files are written from there. Steps: refused with
// kErrSyncOff while synchronisation is off (nothing recorded); an id seen
// before is answered success at once; otherwise the id is recorded before
// anything else is checked, so a refused clip sent again is answered
// success. A clip that arrived before, whose id the recent ids have
// forgotten since (after 200 others, or a restart), is answered success
// the same way and changes nothing: its id has a history entry, or its
// folder is there. Files live in "clipfiles/<id>/" when the id is 1-64
// characters of [A-Za-z0-9-], else in a folder with a fresh UUID as its
// name; the folder is made by the clip (one that is there makes the clip a
// repeat) and each file is created new, so no clip ever writes over the
// files of another.
// A file clip whose files arrived as `arriving` (payload then empty) has
// them moved into the clip's folder instead, with the same checks and
// answers.
ClipResult receive_clip(AppHandle app, const std::string& sender_name, msg::ClipMeta meta,
                        proto::Payload payload, std::unique_ptr<ArrivingFiles> arriving = nullptr);

// receive_clip for callers on a worker, the clip handed over by the device
// `sender_id`. An image clip is decoded in the picture decoder
// (app/pictures), in its turn among the pictures of every sender: its
// bitmap and the PNG the clipboard serves (only the chunks that decide how
// it looks, a colour profile past the decoders' limit left out), then it
// is placed on that picture lane; its history thumbnail comes from a second
// run once it can be pasted, and its entry, sound and pet event after it.
// Other clips are handled on the runtime's blocking pool. A picture takes
// its turn among those of `sender` (pictures::sender_of: what it cannot
// choose) and is refused at once past that sender's bound
// (transport::kTooManyRequests). A picture that does not decode is refused
// with "bad image: <reason>" when its header does not read, else "bad PNG:
// <reason>"; one no decoder could be started for, with the decoder's own
// error, which says it is this device's. Throws operation_aborted when the
// device quits before or while the picture is decoded. receive_clip itself
// takes no image clip ("bad image: not decoded"): only this road decodes
// one.
asio::awaitable<ClipResult> receive_clip_blocking(AppHandle app, pictures::PictureSender sender, std::string sender_name,
                                                  msg::ClipMeta meta, proto::Payload payload,
                                                  std::unique_ptr<ArrivingFiles> arriving = nullptr);

// A file name chosen by the sending device made safe to create inside the
// clip's folder: the part after the last "/" or "\", at most 180 characters
// (and kMaxReceivedNameBytes bytes), control characters and < > : " / \ | ? *
// replaced by "_", Unicode white space trimmed at both ends, then trailing
// dots removed; "file" when nothing is left. Never fails.
std::string sanitize_file_name(std::string_view name);

// The safe names made unique within one clip: a name already taken by an
// earlier file becomes "2 <name>", "3 <name>", … (the first number free).
std::vector<std::string> unique_file_names(const std::vector<msg::ClipFile>& files);

// True when the list is 1-20 files whose sizes add up, without overflow, to
// at most kMaxReceivedFileBytes and to exactly `payload_size`.
bool file_list_fits(const std::vector<msg::ClipFile>& files, std::uint64_t payload_size);

}  // namespace qf::app::clipsync
