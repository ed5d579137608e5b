// The operations AI agents call on a running device, one row each: the
// list from which the control channel's method dispatch (dispatch.cpp), the
// tool server's catalogue and its control client (app/mcp) are all made, so
// that a tool and its method cannot drift apart. Rows stand in the order
// "tools/list" gives them.
//
// Thread safety: constant data.
#pragma once

#include <string_view>

namespace qf::app::control {

// Each row ties one method name to one tool name and to the text that tells a client how to call
// it, so a lookup by either name leads to the same operation. The members are all string views and
// rows are filled by position, so swapping two of them still compiles and would publish or match
// the wrong name. The views own nothing: they stay valid because the rows point at string
// literals, which live as long as the program, and a row built from a temporary string would
// dangle.
struct AgentOperation {
  // The control method that serves it, matched exactly.
  std::string_view method;
  // The tool server's name for it.
  std::string_view tool;
  // The tool's descriptor as "tools/list" gives it, its name aside: a JSON
  // object with the title, the description, the input schema and, for the
  // tools that only read, the annotations. Fixed text, parsed by the tests.
  std::string_view descriptor;
};

// The delimiter "json" is needed because the texts hold a parenthesis followed by a quote, as in
// "(max 100 MB)" at the end of a description, which would end a plain raw string. Backslashes stay
// as written, so \"human\" reaches the JSON parser as an escaped quote. The limits repeat numbers
// held in method_support.h and must change with them: ask_human states 120 and 300, as
// kAskHumanWaitSeconds does, so a request for 500 seconds is clamped to 300. Descriptions,
// kAskHumanHint and the group failure texts also spell tool names, so renaming a tool means
// changing those too.
inline constexpr AgentOperation kAgentOperations[] = {
    {"status", "marlicot_status", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "Show this device, whether clipboard sync is on, and the other Quillfern devices currently reachable (names usable as `device` in marlicot_send).",
  "inputSchema": {
    "properties": {},
    "type": "object"
  },
  "title": "Quillfern: devices"
})json"},
    {"copy", "marlicot_copy", R"json(
{
  "description": "Put text or an image file on the clipboard. With sync on it is instantly available to paste on all the user's devices. Overwrites the user's clipboard — use when the user wants something on their clipboard/other computer.",
  "inputSchema": {
    "properties": {
      "image_path": {
        "description": "Absolute path of an image file (PNG/JPEG/…) to copy instead of text",
        "type": "string"
      },
      "text": {
        "description": "Text to copy",
        "type": "string"
      }
    },
    "type": "object"
  },
  "title": "Quillfern: copy to all devices"
})json"},
    {"paste", "marlicot_paste", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "Read the current clipboard of this device: text, or an image (returned as an image plus a saved PNG path). Content copied on the user's other devices arrives here too, e.g. a screenshot taken on their PC. Password-manager items are never returned.",
  "inputSchema": {
    "properties": {},
    "type": "object"
  },
  "title": "Quillfern: read clipboard"
})json"},
    {"history", "marlicot_history", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "List recent clipboard items from all devices (newest first). Pass `id` to get one item in full (text, or image + saved path).",
  "inputSchema": {
    "properties": {
      "id": {
        "description": "Item id from a previous list call",
        "type": "string"
      },
      "limit": {
        "default": 10,
        "maximum": 50,
        "minimum": 1,
        "type": "integer"
      }
    },
    "type": "object"
  },
  "title": "Quillfern: clipboard history"
})json"},
    {"groups", "marlicot_groups", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "List the user's groups (sets of devices/people), their members and who is online, and each group's chat cursor. Group names are used as `group` in the chat tools.",
  "inputSchema": {
    "properties": {},
    "type": "object"
  },
  "title": "Quillfern: groups"
})json"},
    {"chat_read", "marlicot_chat_read", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "Read a group's chat — messages from humans and AI agents on all the group's devices (attachments are saved locally, see file_path). Without `after`: the last `limit` messages. With `after` (cursor from a previous call) and wait_seconds: blocks until new messages arrive. Your own messages are not returned.",
  "inputSchema": {
    "properties": {
      "addressed_to_me": {
        "description": "Only messages addressed to you (`to` = your name or an @mention)",
        "type": "boolean"
      },
      "after": {
        "description": "Cursor from the previous call",
        "minimum": 0,
        "type": "integer"
      },
      "as": {
        "description": "Your name if you set one in marlicot_chat_send",
        "type": "string"
      },
      "group": {
        "description": "Group name or id (optional if the user has one group)",
        "type": "string"
      },
      "limit": {
        "default": 30,
        "maximum": 200,
        "minimum": 1,
        "type": "integer"
      },
      "wait_seconds": {
        "default": 0,
        "maximum": 120,
        "minimum": 0,
        "type": "integer"
      }
    },
    "type": "object"
  },
  "title": "Quillfern: read group chat"
})json"},
    {"chat_send", "marlicot_chat_send", R"json(
{
  "description": "Post a message (and optionally a file) to a group's chat. Humans see it in the Quillfern window and other agents read it, on every device of the group. Labelled with your agent name; set `as` to tell sub-agents apart (e.g. \"Claude Code · reviewer\").",
  "inputSchema": {
    "properties": {
      "as": {
        "description": "Display name override",
        "type": "string"
      },
      "file_path": {
        "description": "Absolute path of a file to attach (max 100 MB)",
        "type": "string"
      },
      "group": {
        "description": "Group name or id (optional if the user has one group)",
        "type": "string"
      },
      "text": {
        "type": "string"
      },
      "to": {
        "description": "Addressee: another agent's name, or \"human\"",
        "type": "string"
      }
    },
    "type": "object"
  },
  "title": "Quillfern: write to group chat"
})json"},
    {"ask_human", "marlicot_ask_human", R"json(
{
  "description": "Ask the human a question in the group chat (highlighted for them) and wait for their reply, up to wait_seconds (max 300). Returns the answer, or answered=false and a cursor to keep waiting with marlicot_chat_read.",
  "inputSchema": {
    "properties": {
      "as": {
        "type": "string"
      },
      "group": {
        "description": "Group name or id (optional if the user has one group)",
        "type": "string"
      },
      "question": {
        "type": "string"
      },
      "wait_seconds": {
        "default": 120,
        "maximum": 300,
        "minimum": 0,
        "type": "integer"
      }
    },
    "required": [
      "question"
    ],
    "type": "object"
  },
  "title": "Quillfern: ask the user"
})json"},
    {"send", "marlicot_send", R"json(
{
  "description": "Send machine data (text/JSON) and optionally a file to AI agents on the user's devices, on a named channel that humans don't see (for talking where the user sees it, use marlicot_chat_send). Does NOT touch anyone's clipboard. Delivered to all devices (and readable on this one), or only to `device`. Use for handing results between agents/sub-agents or moving files between computers.",
  "inputSchema": {
    "properties": {
      "channel": {
        "default": "default",
        "description": "Channel name, e.g. \"default\", \"build\", \"task-42\"",
        "type": "string"
      },
      "device": {
        "description": "Only this device (name or id from marlicot_status). Omit for all.",
        "type": "string"
      },
      "file_path": {
        "description": "Absolute path of a file to attach (max 100 MB)",
        "type": "string"
      },
      "text": {
        "description": "Message text (any size; JSON welcome)",
        "type": "string"
      }
    },
    "required": [
      "channel"
    ],
    "type": "object"
  },
  "title": "Quillfern: quiet channel send"
})json"},
    {"receive", "marlicot_receive", R"json(
{
  "annotations": {
    "readOnlyHint": true
  },
  "description": "Read messages on a channel newer than `after` (a cursor from the previous call; 0 = everything kept, last 500). Set wait_seconds to block until something arrives (max 120). Attached files are already saved locally — see file_path. Use channel \"*\" for all channels.",
  "inputSchema": {
    "properties": {
      "after": {
        "default": 0,
        "minimum": 0,
        "type": "integer"
      },
      "channel": {
        "default": "default",
        "type": "string"
      },
      "wait_seconds": {
        "default": 0,
        "maximum": 120,
        "minimum": 0,
        "type": "integer"
      }
    },
    "required": [
      "channel"
    ],
    "type": "object"
  },
  "title": "Quillfern: receive from agents"
})json"},
};

}  // namespace qf::app::control
