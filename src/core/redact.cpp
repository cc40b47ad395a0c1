/*
 * Replaces known secrets in text by kRedacted, both whole ones and a beginning left at the end.
 * redact_and_cut joins the two: whole secrets first, then the cut, then the broken end, so a
 * secret lying across the limit is found before it is split. Both steps take their secrets from
 * longest_first.
 */
#include "core/redact.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace core {

namespace {

// The views point into the caller's strings. Empty secrets must go: find would match one without
// moving pos, and the loop in redact_secrets would not end.
std::vector<std::string_view> longest_first(const std::vector<std::string>& secrets) {
  std::vector<std::string_view> out;
  for (const auto& s : secrets)
    if (!s.empty()) out.emplace_back(s);
  std::stable_sort(out.begin(), out.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (std::string_view secret : longest_first(secrets)) {
    std::string next;
    std::size_t pos = 0;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, pos)) {
      next.append(out, pos, at - pos);
      next += kRedacted;
      pos = at + secret.size();
    }
    // No match: a match leaves pos at 1 or more, as no secret here is empty.
    if (pos == 0) continue;
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string redact_and_cut(std::string_view body, const std::vector<std::string>& secrets, std::size_t max_bytes) {
  std::string text = redact_secrets(body, secrets);
  bool cut = false;
  if (text.size() > max_bytes) {
    text.resize(utf8_cut(text, max_bytes).size());
    cut = true;
  }
  text = redact_broken_tail(std::move(text), secrets);
  if (cut) text += "...";
  return text;
}

Error redact_secrets(Error error, const std::vector<std::string>& secrets) {
  error.message = redact_secrets(error.message, secrets);
  error.cause = redact_secrets(error.cause, secrets);
  return error;
}

std::string redact_broken_tail(std::string text, const std::vector<std::string>& secrets) {
  std::size_t tail = 0;
  for (std::string_view secret : longest_first(secrets)) {
    // Lengths run downwards, so the first hit is this secret's longest; n > tail skips those that
    // cannot beat an earlier secret.
    for (std::size_t n = std::min(secret.size(), text.size()); n >= kSecretPrefixMin && n > tail; --n) {
      if (std::string_view(text).ends_with(secret.substr(0, n))) {
        tail = n;
        break;
      }
    }
  }
  if (tail > 0) {
    text.resize(text.size() - tail);
    text += kRedacted;
  }
  return text;
}

}  // namespace core
