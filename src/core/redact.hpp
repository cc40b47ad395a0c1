#pragma once
// Secrets (API keys, proxy credentials) kept out of every text a user or a log sees: error texts
// that quote an outside body, log fields, replies.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace core {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// How much of an outside body an error text quotes.
inline constexpr std::size_t kErrorBodyLimit = 500;
// The shortest beginning of a secret that is still treated as the secret where a text ends in it.
inline constexpr std::size_t kSecretPrefixMin = 8;

// Every occurrence of each non-empty secret replaced by "[REDACTED]", longer secrets first.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);
// The same in an error's message and cause; its kind stays, so it can still be passed on with
// core::with_context.
Error redact_secrets(Error error, const std::vector<std::string>& secrets);

// text without a broken-off secret at its end: where it ends in the first kSecretPrefixMin or more
// characters of a secret, that end becomes "[REDACTED]".
std::string redact_broken_tail(std::string text, const std::vector<std::string>& secrets);

// An outside body as an error text quotes it: the secrets redacted in the whole body first, then
// the text cut to max_bytes at a character boundary with "..." added. Where the text then ends in
// the first kSecretPrefixMin or more characters of a secret (a secret the cut, or the sender, broke
// off), that end is redacted too.
std::string redact_and_cut(std::string_view body, const std::vector<std::string>& secrets,
                           std::size_t max_bytes = kErrorBodyLimit);

}  // namespace core
