#!/usr/bin/env python3
"""Holds README.md's Environment table to what vorn-mcp does with its two log switches.

usage: readme_environment.py README VORN_DEMO VORN_MCP

Runs vorn-mcp, in a home of its own, on three libraries: one it refuses with a log event
(an empty database: "schema.tooOld"), one it refuses without one (a folder with no access
switch, as a mistyped --library is), and the demo library kept in the folder an earlier
build used (served, with the "library.earlierFolder" notice). For each:
  - VORN_LOG_FILE=1 writes the log file with the event, where there is one, and no
    switch writes none;
  - VORN_LOG_STDERR=0 leaves on standard error only the lines the VORN_LOG_STDERR row of
    the table says remain (its quoted texts, after "[vorn-mcp] "), and by default the
    events are mirrored there.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

REQUESTS = ''.join(json.dumps(r) + '\n' for r in [
    {'jsonrpc': '2.0', 'id': 1, 'method': 'initialize',
     'params': {'protocolVersion': '2025-06-18', 'capabilities': {}, 'clientInfo': {'name': 'readme', 'version': '1'}}},
    {'jsonrpc': '2.0', 'id': 2, 'method': 'tools/call', 'params': {'name': 'meetings_list', 'arguments': {}}},
])


def remaining_lines(readme):
    """The lines the README says VORN_LOG_STDERR=0 leaves, as patterns of whole lines."""
    row = re.search(r'^\| `VORN_LOG_STDERR` \|(.*)$', readme, re.M)
    if not row:
        raise SystemExit('README.md has no VORN_LOG_STDERR row in its Environment table')
    texts = [t for t in re.findall(r'"([^"]+)"', row.group(1)) if t.endswith('…')]
    if not texts:
        raise SystemExit(f'the VORN_LOG_STDERR row names no line that remains: {row.group(0)}')
    patterns = []
    for text in texts:
        pattern = re.escape(text[:-1]).replace(re.escape('<name>'), r'\S+')
        patterns.append(re.compile(r'\[vorn-mcp\] ' + pattern + '.*'))
    return texts, patterns


def run(server, args, home, **switches):
    env = {k: v for k, v in os.environ.items() if not k.startswith('XDG_') and not k.startswith('VORN_')}
    env.update(HOME=os.path.join(home, 'home'), XDG_DATA_HOME=os.path.join(home, 'data'),
               XDG_STATE_HOME=os.path.join(home, 'state'), TZ='UTC', **switches)
    done = subprocess.run([server, *args], input=REQUESTS, env=env, capture_output=True, text=True, timeout=60)
    state = os.path.join(home, 'state')
    log = os.path.join(state, 'vorn/logs/vorn.jsonl')
    events = []
    if os.path.exists(log):
        with open(log, encoding='utf-8') as f:
            events = [json.loads(line)['event'] for line in f]
    made = os.path.exists(state)
    shutil.rmtree(state, ignore_errors=True)
    return done, events, made


def main():
    readme_path, demo, server = (os.path.abspath(a) for a in sys.argv[1:4])
    with open(readme_path, encoding='utf-8') as f:
        texts, remaining = remaining_lines(f.read())

    failed = []
    with tempfile.TemporaryDirectory(prefix='vorn-readme-env-') as home:
        os.makedirs(os.path.join(home, 'home'))
        old_schema = os.path.join(home, 'old-schema')
        os.makedirs(os.path.join(old_schema, 'mcp'))
        with open(os.path.join(old_schema, 'mcp/state.json'), 'w', encoding='utf-8') as f:
            f.write('{"enabled":true}')
        open(os.path.join(old_schema, 'vorn.sqlite'), 'wb').close()
        earlier = os.path.join(home, 'data/Vorn')
        subprocess.run([demo, earlier, server], check=True, stdout=subprocess.DEVNULL)

        libraries = [
            ('an empty database', ['--library', old_schema], 'schema.tooOld', True),
            ('a mistyped --library', ['--library', os.path.join(home, 'old-schemaa')], None, True),
            ('the earlier folder', [], 'library.earlierFolder', False),
        ]
        for name, args, event, blocked in libraries:
            problems = []
            default, events, logs_made = run(server, args, home)
            if logs_made:
                problems.append(f'without VORN_LOG_FILE the log folder was made: {events}')
            if event and event not in default.stderr:
                problems.append(f'by default standard error lacks {event}: {default.stderr!r}')
            if blocked != ('starting in blocked state: ' in default.stderr):
                problems.append(f'the start-up line is {"missing" if blocked else "there"}: {default.stderr!r}')

            to_file, events, _ = run(server, args, home, VORN_LOG_FILE='1')
            if event and events != [event]:
                problems.append(f'VORN_LOG_FILE=1 logged {events}, not [{event}]')

            quiet, _, _ = run(server, args, home, VORN_LOG_STDERR='0')
            lines = quiet.stderr.splitlines()
            extra = [line for line in lines if not any(p.fullmatch(line) for p in remaining)]
            if extra:
                problems.append(f'VORN_LOG_STDERR=0 left lines the README does not name ({texts}): {extra}')
            if blocked and len(lines) != 1:
                problems.append(f'VORN_LOG_STDERR=0 wrote {lines}, not the one start-up line')
            if not blocked and lines:
                problems.append(f'VORN_LOG_STDERR=0 wrote {lines} for a served library')
            for done in (default, to_file, quiet):
                if done.returncode != 0 or '"serverInfo"' not in done.stdout:
                    problems.append(f'exit status {done.returncode}, answers {done.stdout!r}')
            print(f'{"FAILED" if problems else "ok"}: {name}')
            failed += problems

    for problem in failed:
        print(problem)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
