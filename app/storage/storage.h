// The data files of a device: the settings document "config.json" and its
// records, and the file steps every module uses to keep its own files.
//
// What it is for: reading and writing the settings document (a strict
// reader, a writer in field order), the JSON descriptions of its records for
// the readers that embed them, whole-file replacement that a crash cannot
// leave half-written, journals of changes appended beside a document,
// writing a file open to its owner only, and reading a whole file whose size
// is bounded. It knows no shared state; what a file
// means belongs to the module that owns it.
//
// Thread safety: no state of its own but ConfigSaver's; every function may
// run on any thread. Two writes of the same file must not overlap (they
// share its temporary sibling): the owner of a file serializes its saves,
// and ConfigSaver does that for "config.json" (one write at a time, never an
// older document over a newer one); its lock is the only one here and may
// be held across the write. Record descriptions are built once and
// immutable.
//
// Ownership: the caller owns every path and buffer it passes; nothing here
// keeps one after it returns. Files with secrets are created with mode 0600.
//
// Errors: expected failures are values. File steps give Error::io or the
// operating system's error number (ENOENT, EFBIG, …); os_error_text() is how
// such a number reads in texts. Reading the settings gives Error::corrupt
// with the reader's text. save_config logs a failure with the path and
// absorbs it (the document in memory stays newer than the file); it and
// ConfigSaver::write answer whether the file holds the document. Nothing
// throws across this face.
#pragma once

// ---- The settings document ----
// Config, find_group, deserialize_config, serialize_config, save_config,
// ConfigSaver (the writes of a running device, in order),
// default_config_for_host, device_name_from_host, new_relay_secret,
// new_dh_secret; the built-in relay endpoint.
#include "app/storage/config.h"
// DeviceRef, ContactLink, Member, Group, Account, ContactRequest,
// AssistantSettings, SoundSettings.
#include "app/storage/records.h"
// The records' JSON descriptions (device_ref_record(), group_record(), …).
#include "app/storage/record_json.h"

// ---- File steps ----
// write_file_atomic, write_json_atomic (temporary sibling, fsync, rename),
// write_private_file, os_error_text.
#include "app/storage/atomic_file.h"
// append_file_bytes: a whole regular file up to a size limit.
#include "app/storage/file_read.h"
// append_journal_line, read_journal, cut_journal: the changes to a document
// saved as lines beside it, each flushed as it is appended.
#include "app/storage/journal_file.h"
// clean_file_name: a name other people chose, made safe to create, within
// the file system's 255 bytes.
#include "app/storage/file_name.h"
