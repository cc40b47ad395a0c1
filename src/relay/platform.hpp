#pragma once
// The three messaging platforms as rows. Everything the relay knows of a platform is in its row:
// its word and label, its section of remote_chat.toml, its start and onboarding texts, the checks
// of what the user types for its bot, whether it can tell a reply sent again from a new one, the
// lines its relay logs of a reply that did not get through, and the kind of link its connector
// makes (the connector registered for the row makes it). Code asks the row; no other file of the
// relay spells a platform's word or texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace relay {

enum class Platform { Feishu, Dingtalk, Wechat };

// A WebSocket connection with keep-alives, or a long poll.
enum class LinkKind { WebSocket, LongPoll };

// How a bot is set up: an app's id and secret proven by a handshake, or a QR-code login.
enum class BotLogin { AppSecret, QrCode };

struct PlatformRow {
  Platform id;
  const char* key;              // "feishu": stores, logs and the page's words
  const char* label;            // "飞书"
  const char* section;          // its table in remote_chat.toml
  const char* default_base_url;  // the public API host used when nothing is stored
  LinkKind link;
  BotLogin login;
  // A reply sent again under the same id (Feishu's request uuid, WeChat's client id) is dropped
  // by the platform; DingTalk's session webhook has no such id.
  bool tells_repeats;

  struct StartTexts {
    const char* missing;                 // no section
    const char* incomplete;              // no credential in it
    const char* other_running;           // another platform's relay runs ({}: its word)
    const char* secret_unreadable;       // the section's credential does not decrypt ({}: why)
    const char* role_secret_unreadable;  // a binding's does not ({}: why)
  } start;

  struct UrlTexts {
    const char* bad_format;
    const char* http_other;    // http to a host other than loopback
    const char* other_scheme;
  } url;

  // What the user types for an app platform's bot (empty texts for WeChat, which logs in by QR).
  struct CredentialTexts {
    const char* id_blank;
    const char* id_too_long;      // {}: the limit
    const char* secret_blank;     // also: onboarding without a secret and none kept for the app
    const char* secret_too_long;  // {}: the limit
  } credentials;

  // Onboarding an app platform's bot (the platform-wide one reads its kept secret with
  // start.secret_unreadable).
  struct OnboardTexts {
    const char* running;                 // the platform-wide relay runs
    const char* role_secret_unreadable;  // {}: why
    const char* encrypt_failed;          // {}: why
    const char* role_encrypt_failed;     // {}: why
    const char* success;                 // the platform-wide bot
    const char* role_success;            // a role's bot
  } onboard;

  // The batch step's lines of a reply that did not get through: the preview of "reply_failed" for
  // a merged turn and for one message's turn, the lines written before and after the reply of one
  // message's turn is kept for the platform's next push of it, and the line after a kept reply
  // that failed again (an empty status: no line).
  struct Line {
    const char* status;
    const char* preview;
  };
  struct DeliveryLines {
    const char* merged_failed;
    const char* failed;
    Line before_keeping;
    Line after_keeping;
    Line kept_failed_again;
    // A merged turn's reply lines carry the ids of the message the reply went to (the last), not
    // the first's; the chat is the first's either way.
    bool merged_reply_names_last;
  } delivery;

  // The trimmed value, or the text why not.
  core::Result<std::string> check_app_id(const std::optional<std::string>& v) const;
  core::Result<std::string> check_app_secret(std::string_view v) const;
  // https anywhere, http only to loopback; trailing "/" removed; the default when blank. Userinfo
  // and queries are refused: a stored base URL must never carry a secret.
  core::Result<std::string> check_base_url(const std::optional<std::string>& v) const;
};

std::span<const PlatformRow> platform_rows();
const PlatformRow& row_of(Platform p);
// The row of a platform word (trimmed, ASCII case ignored); none for any other text.
const PlatformRow* find_platform(std::string_view word);
// The row of a platform word; Feishu for any other text (older stores name no platform).
const PlatformRow& platform_or_feishu(std::string_view word);

inline const char* key_of(Platform p) { return row_of(p).key; }
inline const char* label_of(Platform p) { return row_of(p).label; }

}  // namespace relay
