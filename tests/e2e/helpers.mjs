// Shared pieces of the end-to-end tests: where the built programs are, and fixture
// libraries in fresh temporary folders.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const buildDir = process.env.VORN_BUILD_DIR ?? resolve(fileURLToPath(new URL('.', import.meta.url)), '../../build');
export const server = process.env.VORN_MCP ?? join(buildDir, 'mcp-server/vorn-mcp');
const fixtureTool = process.env.VORN_MCP_FIXTURE ?? join(buildDir, 'tests/e2e/vorn-mcp-fixture');

// Every spawned server reads times in one zone, so the answers do not depend on the machine.
export const serverEnv = { ...process.env, TZ: 'Europe/Berlin', VORN_LOG_STDERR: '0' };

export const consentMessage =
  "Vorn's MCP access is currently turned off, so no meeting data can be read.\n" +
  'Ask the user to open Vorn \u2192 Settings \u2192 MCP and turn on "Allow AI assistants to read meeting data".';

export const toolNames = [
  'meetings_list', 'meetings_search', 'meeting_get', 'meeting_export',
  'people_list', 'transcript_get', 'action_items_list',
];

// A library folder: options are the fixture tool's flags ('--no-consent', '--schema', 'v9', …).
export function makeLibrary(t, ...flags) {
  const dir = tempFolder(t);
  execFileSync(fixtureTool, [dir, ...flags]);
  return dir;
}

// The same library in a given folder.
export function makeLibraryAt(dir, ...flags) {
  execFileSync(fixtureTool, [dir, ...flags]);
  return dir;
}

// A fresh temporary folder, removed when the test ends.
export function tempFolder(t) {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-e2e-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function setConsent(dir, enabled) {
  mkdirSync(join(dir, 'mcp'), { recursive: true });
  writeFileSync(join(dir, 'mcp', 'state.json'), JSON.stringify({ enabled }));
}

export function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex');
}
