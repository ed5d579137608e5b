// The key material and texts of a nick account.
//
// AccountKeys (signing, key-exchange and vault keys) are derived from the
// account's 16-byte seed and never stored; nick names are normalised and
// recovery phrases split here; the proof of work of a new nick and the texts
// an account signs for the relay's nick directory are built here.
//
// Thread safety: pure functions, any thread; a PhraseWords sequence belongs
// to one thread at a time.
// Errors: only open_vault fails (CryptoError::kDecrypt); normalize_nick and
// the phrase sequence return none. Secrets are wiped when their holders are
// destroyed.
#pragma once

#include "core/account/account_keys.h"  // AccountKeys, derive_account_keys, sign_hex, vaults
#include "core/account/nick.h"          // normalize_nick, PhraseWords, next_phrase_word
#include "core/account/nick_pow.h"      // proof-of-work pre-image, check and solver of a new nick
#include "core/account/reserved_nicks.h"  // nicks nobody may register
#include "core/account/seed_phrase.h"   // the 12-word recovery phrase of a seed
#include "core/account/signed_texts.h"  // nick_set_payload, nick_drop_payload, vault request
