#!/usr/bin/env python3
"""Runs what README.md's "Using it" section tells a reader to run, so it cannot rot.

usage: readme_commands.py README VORN_DEMO VORN_MCP E2E_DIR

In a temporary folder laid out like the project after `make demo` (build/mcp-server/vorn-mcp
and build/demo-library, written by vorn-demo as `make demo` writes it), with a home of its
own:
  - every ```sh block runs as one bash script and must exit 0, and no JSON it prints may
    hold a JSON-RPC error or a tool error; the Inspector is the copy the end-to-end tests
    installed, after checking that the README pins the version of the lock file;
  - every ```json and ```toml block is a client's configuration: the server it names, with
    /path/to/vorn standing for the project, is started as the client would start it and
    must answer initialize, tools/list (the seven tools) and a tool call.
Exits 77 (skipped) when Node.js or the pinned Inspector is not installed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib

SKIP = 77
TOOLS = ['meetings_list', 'meetings_search', 'meeting_get', 'meeting_export', 'people_list', 'transcript_get',
         'action_items_list']
INSPECTOR = re.compile(r'npx @modelcontextprotocol/inspector@(\S+)')


def section(readme, title):
    start = readme.index('\n## ' + title + '\n')
    end = readme.find('\n## ', start + 1)
    return readme[start:end if end >= 0 else len(readme)]


def blocks(text):
    return [(m.group(1), m.group(2)) for m in re.finditer(r'^```(\w*)\n(.*?)^```$', text, re.M | re.S)]


def json_documents(output):
    """The JSON values printed: the whole output as one, else each line that parses."""
    try:
        return [json.loads(output)]
    except ValueError:
        pass
    documents = []
    for line in output.splitlines():
        try:
            documents.append(json.loads(line))
        except ValueError:
            pass
    return documents


def failures(value):
    """Every JSON-RPC error and tool error inside a printed value."""
    found = []
    if isinstance(value, dict):
        if 'error' in value and ('jsonrpc' in value or 'code' in str(value['error'])):
            found.append(value['error'])
        if value.get('isError') is True:
            found.append(value)
        for child in value.values():
            found += failures(child)
    elif isinstance(value, list):
        for child in value:
            found += failures(child)
    return found


def serve(command, args, env):
    """Starts the server as a client would and asks it three things."""
    requests = [
        {'jsonrpc': '2.0', 'id': 1, 'method': 'initialize',
         'params': {'protocolVersion': '2025-06-18', 'capabilities': {}, 'clientInfo': {'name': 'readme', 'version': '1'}}},
        {'jsonrpc': '2.0', 'method': 'notifications/initialized'},
        {'jsonrpc': '2.0', 'id': 2, 'method': 'tools/list'},
        {'jsonrpc': '2.0', 'id': 3, 'method': 'tools/call', 'params': {'name': 'meetings_list', 'arguments': {}}},
    ]
    run = subprocess.run([command, *args], input=''.join(json.dumps(r) + '\n' for r in requests), env=env,
                         capture_output=True, text=True, timeout=60)
    answers = {a['id']: a for a in map(json.loads, run.stdout.splitlines())}
    problems = []
    if run.returncode != 0:
        problems.append(f'exit status {run.returncode}: {run.stderr}')
    if answers.get(1, {}).get('result', {}).get('serverInfo', {}).get('name') != 'vorn':
        problems.append(f'initialize: {answers.get(1)}')
    if [t['name'] for t in answers.get(2, {}).get('result', {}).get('tools', [])] != TOOLS:
        problems.append(f'tools/list: {answers.get(2)}')
    if answers.get(3, {}).get('result', {}).get('isError', True):
        problems.append(f'tools/call: {answers.get(3)}')
    return problems


def main():
    readme_path, demo, server, e2e = (os.path.abspath(a) for a in sys.argv[1:5])
    with open(readme_path, encoding='utf-8') as f:
        using = section(f.read(), 'Using it')
    found = blocks(using)
    kinds = [kind for kind, _ in found]
    if kinds.count('sh') < 3 or kinds.count('json') < 2 or kinds.count('toml') < 1:
        print(f'README "Using it" lost its commands or client forms: {kinds}')
        return 1

    with open(os.path.join(e2e, 'package-lock.json'), encoding='utf-8') as f:
        pinned = json.load(f)['packages']['node_modules/@modelcontextprotocol/inspector']['version']
    cli = os.path.join(e2e, 'node_modules/@modelcontextprotocol/inspector/cli/build/cli.js')
    node = shutil.which('node')
    if not node or not os.path.exists(cli):
        print(f'SKIP: the Inspector {pinned} is not installed (node: {node}, {cli})')
        return SKIP

    failed = []
    with tempfile.TemporaryDirectory(prefix='vorn-readme-') as root:
        os.makedirs(os.path.join(root, 'build/mcp-server'))
        os.makedirs(os.path.join(root, 'home'))
        os.symlink(os.path.abspath(server), os.path.join(root, 'build/mcp-server/vorn-mcp'))
        env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_') and not k.startswith('VORN_')}
        env.update(HOME=os.path.join(root, 'home'), TZ='Europe/Berlin')
        subprocess.run([demo, 'build/demo-library', 'build/mcp-server/vorn-mcp'], cwd=root, env=env, check=True,
                       stdout=subprocess.DEVNULL)

        for kind, body in found:
            if kind == 'sh':
                for version in INSPECTOR.findall(body):
                    if version != pinned:
                        failed.append(f'README pins the Inspector at {version}, the tests at {pinned}')
                script = INSPECTOR.sub(lambda _: f"'{node}' '{cli}'", body)
                run = subprocess.run(['bash', '-e', '-o', 'pipefail', '-c', script], cwd=root, env=env,
                                     capture_output=True, text=True, timeout=120)
                problems = [] if run.returncode == 0 else [f'exit status {run.returncode}: {run.stderr.strip()}']
                for document in json_documents(run.stdout):
                    problems += [f'error answer: {e}' for e in failures(document)]
                status = 'FAILED' if problems else 'ok'
                print(f'{status}: {body.strip()}')
                failed += problems
            elif kind in ('json', 'toml'):
                config = json.loads(body) if kind == 'json' else tomllib.loads(body)
                servers = config.get('mcpServers') or config.get('servers') or config.get('mcp_servers') or {}
                entry = servers.get('vorn', {})
                if 'servers' in config and entry.get('type') != 'stdio':
                    failed.append(f'the servers form needs "type": "stdio": {entry}')
                command = entry.get('command', '').replace('/path/to/vorn', root)
                args = [a.replace('/path/to/vorn', root) for a in entry.get('args', [])]
                problems = serve(command, args, env) if command else [f'no vorn server in {body}']
                print(f'{"FAILED" if problems else "ok"}: the {kind} form of {list(config)[0]}')
                failed += problems

    for problem in failed:
        print(problem)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
