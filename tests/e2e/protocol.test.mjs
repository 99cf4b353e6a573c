// The line protocol as a client sees it, byte for byte, and the server's robustness when
// the client misbehaves or goes away.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { consentMessage, makeLibrary, makeLibraryAt, server, serverEnv, tempFolder } from './helpers.mjs';

// Runs the server on `input` (a Buffer or text) until it exits; resolves its output.
function session(args, input, { closeStdout = false, env = serverEnv } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    if (closeStdout) child.stdout.destroy();
    else child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.stdin.on('error', () => {});
    // A server that hangs is killed, and the test sees the signal. The bound only catches a
    // hang: a loaded machine takes many seconds over the 10 MiB hostile input alone.
    const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
    child.stdin.end(input);
  });
}

test('framing table', async (t) => {
  const library = makeLibrary(t);
  const rows = [
    ['{"jsonrpc":"2.0","id":1,"method":"ping"}', '{"jsonrpc":"2.0","id":1,"result":{}}'],
    ['hello', '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Message is not valid JSON"}}'],
    ['42', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \\"method\\""}}'],
    ['[]', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Missing \\"method\\""}}'],
    ['{"id":"a","method":5}', '{"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Missing \\"method\\""}}'],
    ['{"id":2.0,"method":"ping"}', '{"jsonrpc":"2.0","id":2,"result":{}}'],
    ['{"id":2.5,"method":"ping"}', '{"jsonrpc":"2.0","id":2.5,"result":{}}'],
    ['{"id":3,"method":"Ping"}', '{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method \\"Ping\\" is not supported by vorn-mcp"}}'],
    ['{"id":4,"method":"prompts/get","params":{"name":"find_discussion","arguments":{"topic":"\\u0007 a/b é"}}}', null],
    ['{"method":"notifications/initialized"}', undefined],
    ['   ', undefined],
  ];
  const input = rows.map(([line]) => line).join('\r\n') + '\n';
  const { code, signal, stdout } = await session(['--library', library], input);
  assert.equal(code, 0);
  assert.equal(signal, null);
  const lines = stdout.split('\n');
  assert.equal(lines.pop(), '', 'every response ends with a line feed');
  const expected = rows.filter(([, out]) => out !== undefined);
  assert.equal(lines.length, expected.length);
  expected.forEach(([line, out], i) => {
    if (out !== null) assert.equal(lines[i], out, line);
  });
  const prompt = lines[expected.findIndex(([, out]) => out === null)];
  assert.ok(prompt.includes('about \\"\\u0007 a/b é\\" in my meetings'), prompt);
});

test('initialize negotiates the protocol version', async (t) => {
  const library = makeLibrary(t);
  const versions = ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2099-01-01', null];
  const input = versions
    .map((v, i) => JSON.stringify({ jsonrpc: '2.0', id: i, method: 'initialize', params: v ? { protocolVersion: v } : {} }))
    .join('\n');
  const { stdout } = await session(['--library', library], input);
  const answered = stdout.trim().split('\n').map((line) => JSON.parse(line).result.protocolVersion);
  assert.deepEqual(answered, ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '2025-11-25', '2025-11-25']);
});

test('hostile input is answered or ignored and the server keeps serving', async (t) => {
  const library = makeLibrary(t);
  const parts = [
    Buffer.from(`{"id":1,"method":"prompts/get","params":{"name":"find_discussion","arguments":{"topic":"${'x'.repeat(10 * 1024 * 1024)}"}}}\n`),
    Buffer.from('['.repeat(100000) + '\n'),
    Buffer.from('['.repeat(100000) + ']'.repeat(100000) + '\n'),
    Buffer.from('{"id":2,\u0000"method":"ping"}\n'),
    Buffer.from([0x7b, 0x22, 0x69, 0x64, 0x22, 0x3a, 0x22, 0xff, 0xc3, 0x22, 0x2c, 0x22, 0x6d, 0x65, 0x74, 0x68, 0x6f, 0x64, 0x22, 0x3a, 0x22, 0x70, 0x69, 0x6e, 0x67, 0x22, 0x7d, 0x0a]),
    Buffer.from('{"id":"last","method":"ping"}'),
  ];
  const { code, signal, stdout } = await session(['--library', library], Buffer.concat(parts));
  assert.equal(code, 0);
  assert.equal(signal, null);
  const lines = stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(lines.length, 6);
  assert.ok(lines[0].result.messages[0].content.text.includes(`"${'x'.repeat(10 * 1024 * 1024)}"`));
  assert.equal(lines[1].error.message, 'Message is not valid JSON');
  assert.equal(lines[2].error.message, 'Message is not valid JSON');
  assert.equal(lines[3].error.message, 'Message is not valid JSON');
  assert.deepEqual(lines[4], { jsonrpc: '2.0', id: '\ufffd\ufffd', result: {} });
  assert.deepEqual(lines[5], { jsonrpc: '2.0', id: 'last', result: {} });
});

test('a client that closes standard output does not kill the server', async (t) => {
  const library = makeLibrary(t);
  const input = '{"id":1,"method":"tools/list"}\n'.repeat(2000);
  const { code, signal } = await session(['--library', library], input, { closeStdout: true });
  assert.equal(signal, null, 'no SIGPIPE');
  assert.equal(code, 0);
});

test('end of input right after start-up exits 0', async (t) => {
  const library = makeLibrary(t, '--no-consent');
  const { code, stdout, stderr } = await session(['--library', library], '');
  assert.equal(code, 0);
  assert.equal(stdout, '');
  assert.match(stderr, /^\[vorn-mcp\] starting in blocked state: Vorn's MCP access is currently turned off, so no meeting data can be read\. Ask the user/);
});

// The small files the server reads at start-up (the consent file, the voiceprint file)
// replaced by a FIFO, a folder, a link to /dev/zero or a sparse file past the ceiling of
// the application's own files (1 GiB): the server starts at once and answers exactly as it
// does when the file is missing.
test('hostile small files are answered as unreadable ones', async (t) => {
  const kinds = {
    'FIFO': (file) => execFileSync('mkfifo', [file]),
    'folder': (file) => mkdirSync(file),
    'link to /dev/zero': (file) => symlinkSync('/dev/zero', file),
    'sparse 3 GiB file': (file) => {
      writeFileSync(file, '{');
      truncateSync(file, 3 * 2 ** 30);
    },
  };
  const call = (id, name) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: {} } });
  const input = [
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
    call(1, 'people_list'),
    call(2, 'meetings_list'),
  ].join('\n') + '\n';
  for (const place of ['mcp/state.json', 'voiceprints/store.json']) {
    const library = makeLibrary(t);
    const file = join(library, place);
    rmSync(file, { force: true });
    const missing = await session(['--library', library], input);
    assert.equal(missing.code, 0);
    const lines = missing.stdout.trim().split('\n').map((line) => JSON.parse(line));
    assert.equal(lines.length, 3);
    const people = lines[1].result.content[0].text;
    if (place === 'mcp/state.json') assert.equal(people, consentMessage);
    else assert.ok(people.startsWith('No one is recognised by voice yet'), people);

    for (const [kind, make] of Object.entries(kinds)) {
      make(file);
      const { code, signal, stdout } = await session(['--library', library], input);
      assert.equal(signal, null, `${place} as a ${kind}: the server hung`);
      assert.equal(code, 0);
      assert.equal(stdout, missing.stdout, `${place} as a ${kind}`);
      rmSync(file, { recursive: true, force: true });
    }
  }
});

test('without --library the server reads today\'s folder, else the one an earlier build left', async (t) => {
  const home = tempFolder(t);
  const env = { ...serverEnv, HOME: home, XDG_DATA_HOME: join(home, 'share'), VORN_LOG_STDERR: '1' };
  const input = [
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
    '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"meetings_list","arguments":{}}}',
  ].join('\n') + '\n';
  const answer = (stdout) => JSON.parse(stdout.trim().split('\n')[1]).result;

  // Only the earlier folder: it is read where it is (the server never moves it), and the
  // server says so on its diagnostic channel.
  makeLibraryAt(join(home, 'share', 'Vorn'));
  const earlier = await session([], input, { env });
  assert.equal(earlier.code, 0);
  assert.equal(answer(earlier.stdout).isError, false, earlier.stdout);
  assert.match(earlier.stderr, /library\.earlierFolder/);

  // Once today's folder exists it is the one read: this one has access switched off.
  makeLibraryAt(join(home, 'share', 'vorn'), '--no-consent');
  const today = await session([], input, { env });
  assert.equal(answer(today.stdout).content[0].text, consentMessage);
  assert.doesNotMatch(today.stderr, /library\.earlierFolder/);
});
