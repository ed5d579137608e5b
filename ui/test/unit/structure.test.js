// The page's folders as layers: each area under src/ is reached from other
// areas only through its face (index.js), imports only areas on lower
// floors, and no files import each other in a loop. No file leaves a value
// on the window for another, and the roof makes no screen of its own. The
// rules are checked on small trees that break each of them, then on the
// page itself.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { importFaults, readTree } from '../support/imports.js';

// From the ground up: the bridge to the native side; translations and the
// appearance; the widgets every screen draws; the features, among them the
// AI-agents tab and the updater; the contacts that the chat and the settings
// show; the chat screen and the settings screen; the main window's roof,
// which arranges them all.
const FLOORS = Object.freeze({
  bridge: 1,
  i18n: 2,
  appearance: 2,
  widgets: 3,
  groups: 4,
  call: 4,
  pet: 4,
  agents: 4,
  updater: 4,
  contacts: 5,
  chat: 6,
  settings: 6,
  shell: 7,
});

const face = () => "// face\nexport { x } from './inner.js';\n";
const tree = (files) => ({
  'bridge/index.js': face(),
  'bridge/inner.js': 'export const x = 1;\n',
  'widgets/index.js': face(),
  'widgets/inner.js': "import { x } from '../bridge/index.js';\nexport const y = x;\n",
  'chat/index.js': face(),
  'chat/inner.js': 'export const x = 2;\n',
  'shell/index.js': face(),
  'shell/inner.js': "import { x as y } from '../chat/index.js';\nexport const x = y;\n",
  ...files,
});
const floors = { bridge: 1, widgets: 3, chat: 6, shell: 7 };

describe('the area rules', () => {
  const cases = [
    { files: {}, want: [], why: 'faces only, downwards' },
    {
      files: { 'chat/inner.js': "import { y } from '../widgets/inner.js';\nexport const x = y;\n" },
      want: ['chat/inner.js imports widgets/inner.js: another area\'s inner file'],
      why: 'a deep import into another area',
    },
    {
      files: { 'widgets/inner.js': "import { x } from '../chat/index.js';\nexport const y = x;\n" },
      want: ['widgets/inner.js imports chat/index.js: chat/ is not below widgets/'],
      why: 'an import running up',
    },
    {
      files: { 'widgets/other.js': "export { y } from '../chat/inner.js';\n" },
      want: [
        "widgets/other.js imports chat/inner.js: another area's inner file",
        'widgets/other.js imports chat/inner.js: chat/ is not below widgets/',
      ],
      why: 'a face-like re-export of another area counts as an import',
    },
    {
      files: { 'chat/inner.js': "import { x } from './index.js';\nexport const z = x;\n" },
      want: ['chat/inner.js imports its own face', 'loop: chat/index.js -> chat/inner.js -> chat/index.js'],
      why: 'a file taking its own face makes a loop through it',
    },
    {
      files: { 'chat/a.js': "import { b } from './b.js';\nexport const a = 1;\n", 'chat/b.js': "import { a } from './a.js';\nexport const b = 2;\n" },
      want: ['loop: chat/a.js -> chat/b.js -> chat/a.js'],
      why: 'two files of one area importing each other',
    },
    {
      files: { 'extra/index.js': face() },
      want: ['extra/ has no floor'],
      why: 'a new area must take its place in the table',
    },
    {
      files: { 'bare/thing.js': 'export const t = 1;\n' },
      want: ['bare/ has no floor', 'bare/ has no face (index.js)'],
      why: 'an area without a face',
    },
    {
      files: { 'main.jsx': "import { x } from './chat/inner.js';\n" },
      want: ["main.jsx imports chat/inner.js: another area's inner file"],
      why: 'the start-up module uses faces too',
    },
    {
      files: { 'chat/inner.js': "export const x = 2;\nwindow.__handOver = { gid: 'g' };\n" },
      want: ['chat/inner.js writes window.__handOver: a mailbox around the faces'],
      why: 'a value left on the window for a file of another area',
    },
    {
      files: {
        'widgets/other.js': "window['draft'] = 1;\nglobalThis.queue ??= [];\nwindow.count += 1;\nObject.assign(window, { a: 1 });\n",
      },
      want: [
        'widgets/other.js writes window.draft: a mailbox around the faces',
        'widgets/other.js writes globalThis.queue: a mailbox around the faces',
        'widgets/other.js writes window.count: a mailbox around the faces',
        'widgets/other.js writes onto the window: a mailbox around the faces',
      ],
      why: 'every way of writing onto the window',
    },
    {
      files: {
        'bridge/inner.js': [
          'const host = window.__qf;',
          "if (window.__qf === host && window.count >= 1) window.location.hash = '#pet';",
          "window.addEventListener('x', () => {});",
          '// window.__old = 1 was the mailbox',
          'export const x = host;',
        ].join('\n'),
      },
      want: [],
      why: "reading the host's globals, comparing, a property of the window's objects and a comment write nothing",
    },
    {
      files: { 'shell/tab.jsx': 'export function AgentsTab() {\n  return null;\n}\nconst SettingsPage = () => null;\n' },
      want: ['shell/tab.jsx makes AgentsTab: a screen in the roof', 'shell/tab.jsx makes SettingsPage: a screen in the roof'],
      why: 'a screen made in the roof instead of in an area of its own',
    },
    {
      files: {
        'chat/screen.jsx': 'export function ChatScreen() {\n  return null;\n}\n',
        'shell/root.jsx': "import { ChatScreen } from '../chat/index.js';\nfunction TopBar() {}\nexport const Root = () => [TopBar, ChatScreen];\n",
      },
      want: [],
      why: 'an area makes its screen; the roof imports it and draws its own bars',
    },
  ];
  for (const c of cases) {
    test(c.why, () => assert.deepEqual(importFaults(tree(c.files), floors), c.want));
  }
});

test('the page keeps them: faces only, downwards, no loops, nothing on the window, no screen in the roof', () => {
  const src = fileURLToPath(new URL('../../src/', import.meta.url));
  assert.deepEqual(importFaults(readTree(src), FLOORS), []);
});
