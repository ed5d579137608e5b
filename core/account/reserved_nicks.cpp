/*
 * Decides whether a nick is reserved, first by comparing it with whole names and then by testing a
 * shorter list of beginnings. Comparison is by exact bytes, so callers pass the normalised,
 * lower-case form.
 */
#include "core/account/reserved_nicks.h"

#include <algorithm>

namespace qf::account {

// The size is part of the type and is repeated in the header, so adding a row means changing both.
// Separators are not ignored, which is why "noreply" and "no-reply" each have a row.
const std::array<std::string_view, 160> kReservedNicks = {
    "ai", "aii", "ii", "bot", "bots", "robot", "robots", "agent", "agents", "assistant",
    "assistants", "gpt", "llm", "admin", "admins", "administrator", "root", "system", "sysadmin",
    "superuser", "owner", "moderator", "mod", "mods", "staff", "team", "support", "help",
    "helpdesk", "service", "services", "security", "safety", "abuse", "report", "official",
    "verified", "news", "info", "contact", "contacts", "mail", "email", "noreply", "no-reply",
    "postmaster", "webmaster", "null", "undefined", "anonymous", "unknown", "everyone", "all",
    "here", "me", "you", "user", "users", "test", "tests", "demo", "example", "guest", "api", "app",
    "apps", "dev", "devs", "status", "update", "updates", "download", "downloads", "settings",
    "account", "accounts", "login", "register", "billing", "payment", "pay", "quillfern", "quill",
    "quill-fern", "quill_fern", "marlicot", "marli-cot", "tobik", "tobyk", "tobbie", "claude",
    "anthropic", "openai", "chatgpt", "gemini", "bard", "google", "deepmind", "copilot",
    "microsoft", "codex", "grok", "xai", "mistral", "llama", "meta", "perplexity", "deepseek",
    "qwen", "yandex", "alice", "alisa", "gigachat", "sber", "apple", "siri", "icloud", "iphone",
    "ipad", "android", "samsung", "huawei", "xiaomi", "windows", "linux", "ubuntu", "macos", "mac",
    "ios", "telegram", "whatsapp", "signal", "viber", "discord", "slack", "skype", "zoom",
    "facebook", "instagram", "tiktok", "twitter", "youtube", "vk", "vkontakte", "github", "gitlab",
    "amazon", "netflix", "spotify", "paypal", "visa", "mastercard", "bank", "crypto", "bitcoin",
    "ethereum", "police", "government", "president", "kremlin",
};

// Keep the size equal to the number of rows: a missing row would be an empty view, which every
// nick begins with. A prefix also catches longer words, so "supporter" is refused, while
// "botanist" passes because "bot" is only a whole-name row.
const std::array<std::string_view, 8> kReservedPrefixes = {
    "quillfern", "marlicot", "admin", "support", "official", "moderator", "anthropic", "openai",
};

bool is_reserved_nick(std::string_view nick) {
  // The table is not sorted, so this must stay a linear search.
  if (std::find(kReservedNicks.begin(), kReservedNicks.end(), nick) != kReservedNicks.end()) return true;
  return std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                     [&](std::string_view prefix) { return nick.starts_with(prefix); });
}

}  // namespace qf::account
