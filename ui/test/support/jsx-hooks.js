// Lets node load the page's .jsx modules, so that the tests of plain rules
// may import a module whose area face also hands on components: each .jsx
// file is turned into plain JavaScript by esbuild (the same JSX transform as
// the page's build) when node loads it. Used as `node --import`.
import { register } from 'node:module';

register('./jsx-loader.js', import.meta.url);
