#pragma once
// Stored credentials: "v2:" + Base64(nonce 12 | AES-256-GCM ciphertext | tag 16) under the
// 32-byte master key. The legacy form (no prefix, a fixed built-in key and nonce) is only read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace settings {

// The log target of the settings stores.
inline constexpr const char* kTarget = "zelvik_work_lib::settings";

using MasterKey = std::array<std::uint8_t, 32>;

// The text every caller that needs a secret gets when the key file is gone while stored
// credential texts still depend on it.
inline constexpr std::string_view kMasterKeyMissing = "master key missing";

// ZELVIK_MASTER_KEY (Base64), else the file named by ZELVIK_MASTER_KEY_FILE, else
// settings/master_key.bin. A missing file is created (0600, exclusively: two racing processes
// end with one key) only when no stored credential text exists; otherwise it is an error that
// starts with kMasterKeyMissing.
core::Result<MasterKey> load_master_key();
// Reads the key without ever creating one (decryption never makes a key).
core::Result<MasterKey> read_master_key();

// At start: a key given through ZELVIK_MASTER_KEY (or a key file that exists) must be a key, or
// the program does not start; the error names the variable. A missing file is fine here.
core::Status check_master_key_at_start();

std::filesystem::path default_master_key_path();

core::Result<std::string> encrypt_secret_v2(std::string_view plaintext);
core::Result<std::string> decrypt_secret(std::string_view text);
core::Result<std::string> decrypt_secret_v2(const MasterKey& key, std::string_view payload_base64);

}  // namespace settings
