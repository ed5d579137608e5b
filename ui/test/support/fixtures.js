// A state snapshot as the native side answers get_state.
export function fixtureState(overrides = {}) {
  return {
    me: { id: '7f0c2a4e-1111-4c1b-9a65-0d5a9f1e2b3c', name: 'Workstation', platform: 'linux' },
    port: 47845,
    sync_enabled: true,
    agent_access: false,
    local_ips: ['192.168.1.20', '10.0.0.5'],
    groups: [
      { id: 'g-home', name: 'My devices', chat: { unread: 2 } },
      { id: 'g-team', name: 'Design team', chat: { unread: 3 } },
      { id: 'g-dm', name: 'Ann', direct: true, chat: { unread: 1 } },
      { id: 'g-nick', name: '@lena', contact: true, chat: { unread: 0 } },
    ],
    nearby: [],
    invite: null,
    relay: { enabled: true, connected: true, addr: 'relay.invalid:443', error: null },
    account: null,
    contact_requests: [],
    blocked_nicks: [],
    pending_share: null,
    nearby_asks: [],
    ...overrides,
  };
}

// What get_agent_setup answers for a program installed in the user's home.
const EXE = '/home/anna/.local/bin/quillfern';
const SERVERS = `{\n  "mcpServers": {\n    "quillfern": {\n      "args": [\n        "--mcp"\n      ],\n      "command": "${EXE}"\n    }\n  }\n}`;
export const AGENT_SETUP = {
  exe: EXE,
  snippets: [
    { id: 'claude', agent: 'Claude Code', how: 'x', code: `claude mcp add --scope user quillfern -- '${EXE}' --mcp` },
    { id: 'gemini', agent: 'Gemini CLI', how: 'x', code: SERVERS },
    { id: 'codex', agent: 'Codex (OpenAI)', how: 'x', code: `[mcp_servers.quillfern]\ncommand = "${EXE}"\nargs = ["--mcp"]` },
    { id: 'other', agent: 'Другие', how: 'x', code: SERVERS },
  ],
};

export const UPDATE_120 = {
  version: '1.2.0', current: '0.14.3', notes: { en: 'Faster sync\nNew themes', ru: 'Быстрее' }, size: 1572864, file_name: 'q.exe',
};
