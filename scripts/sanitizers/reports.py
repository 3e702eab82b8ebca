#!/usr/bin/python3
"""Counts the sanitizer reports of a run (scripts/sanitize.sh).

Usage: reports.py <folder of reports> <test output> [library list]
Reports come from the files in the folder (one a process) and, for UndefinedBehaviorSanitizer,
from the test output. The sanitizers write their stacks unsymbolized (scripts/sanitize.sh says
why); each report file is symbolized here, in place, with addr2line. ThreadSanitizer names a
frame's module by its file name alone: it is looked up among the paths the report gives, the
programs and modules of the build folder (the folder above the reports) and the system's
libraries. With a library list (tsan.supp), a ThreadSanitizer report whose every racing access was
made inside a listed library is counted apart and does not fail the run.
Reports are grouped by their kind and the first frame in the program's own src/ or tests/ (or,
without one, the first named frame outside the sanitizer's runtime). Prints a line per group:
how many, the kind, where, the first place in src/ or tests/ of each of its first two stacks,
and the file of one of them; exits 1 when any report of the program's own remains.
"""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Any frame line of a stack; its parts are read by frame().
FRAME_LINE = re.compile(r'^\s+#\d+ ')
STACK_OWNERS = re.compile(r'^\s+(Thread T\d+.* created by|Location is|Mutex M\d+ .*created at)')
# A frame as the sanitizers write it unnamed: AddressSanitizer and LeakSanitizer give the address
# and the module's path, ThreadSanitizer "<null> <null>" and the module's file name alone.
RAW_FRAME = re.compile(r'^(?P<lead>\s+#\d+(?: 0x[0-9a-f]+)?)(?: <null> <null>)?\s+'
                       r'\((?P<module>[^()]+)\+(?P<offset>0x[0-9a-f]+)\)$')
MODULE = re.compile(r'\s*\((?P<module>[^()]+)\+0x[0-9a-f]+\)$')
PLACE = re.compile(r'\s+(?P<place>\S+?:\d+)(?::\d+)?$')
RUNTIMES = ('libasan.so', 'libtsan.so', 'liblsan.so', 'libubsan.so')
REPORT_HEAD = re.compile(r'(?:WARNING|ERROR): (?P<tool>\w+Sanitizer): (?P<what>.*)$', re.M)
LEAK_HEAD = re.compile(r'^(Direct|Indirect) leak of .*$', re.M)


def libraries(path):
  names = set()
  for line in open(path):
    line = line.split('#', 1)[0].strip()
    if line.startswith('library:'):
      names.add(line[len('library:'):].strip())
  return names


class Modules:
  """Finds the file of a module named by its file name alone."""

  def __init__(self, build):
    self.build = build
    self.index = None

  def find(self, name, text):
    if os.path.isabs(name):
      return name if os.path.isfile(name) else None
    # A path the report gives itself (its summary line) comes first.
    for path in re.findall(r'\((/[^()]+?)\+0x[0-9a-f]+\)', text):
      if os.path.basename(path) == name and os.path.isfile(path):
        return path
    if self.index is None:
      self.index = {}
      out = subprocess.run(['/sbin/ldconfig', '-p'], capture_output=True, text=True,
                           check=False).stdout
      for m in re.finditer(r'^\s+(\S+) \(libc6,x86-64[^)]*\) => (\S+)$', out, flags=re.M):
        self.index.setdefault(m.group(1), m.group(2))
      for top, dirs, files in os.walk(self.build):
        dirs[:] = [d for d in dirs if d not in ('CMakeFiles', 'sanitizer-logs', 'Testing')]
        for f in files:
          path = os.path.join(top, f)
          if os.access(path, os.X_OK) or '.so' in f:
            self.index.setdefault(f, path)
    return self.index.get(name)


def symbolize(path, modules):
  """Writes the report file at `path` again with every raw frame named: its function and source
  line, and the functions inlined into it, each kept with its module and offset."""
  text = open(path, errors='replace').read()
  wanted = collections.defaultdict(set)
  for m in map(RAW_FRAME.match, text.splitlines()):
    if m:
      wanted[m.group('module')].add(m.group('offset'))
  names = {}
  for module, offsets in wanted.items():
    file = modules.find(module, text)
    if not file:
      continue
    offsets = sorted(offsets)
    out = subprocess.run(['addr2line', '-a', '-C', '-f', '-i', '-e', file, *offsets],
                         capture_output=True, text=True, check=False).stdout.splitlines()
    at, i = None, 0
    while i < len(out):
      if re.fullmatch(r'0x[0-9a-f]+', out[i]):
        at = int(out[i], 16)
        names[(module, at)] = []
        i += 1
      elif at is not None and i + 1 < len(out):
        # Without a source line the name is only the nearest symbol before: often a wrong one.
        if not out[i + 1].startswith('??'):
          names[(module, at)].append((out[i], out[i + 1].split(' (discriminator')[0]))
        i += 2
      else:
        i += 1
  if not names:
    return
  lines = []
  for line in text.splitlines():
    m = RAW_FRAME.match(line)
    found = names.get((m.group('module'), int(m.group('offset'), 16))) if m else None
    if not found:
      lines.append(line)
      continue
    for function, place in found:
      lines.append(f"{m.group('lead')} in {function} {place} ({m.group('module')}+{m.group('offset')})")
  with open(path, 'w') as f:
    f.write('\n'.join(lines) + '\n')


def frame(line):
  """The function, source place and module of a frame line, each None when it does not say."""
  rest = FRAME_LINE.sub('', line, count=1).strip()
  rest = re.sub(r'^0x[0-9a-f]+\s*', '', rest)
  module = None
  m = MODULE.search(rest)
  if m:
    module = m.group('module')
    rest = rest[:m.start()]
  if rest.startswith('in '):
    rest = rest[3:]
  place = None
  m = PLACE.search(' ' + rest)
  if m:
    place = m.group('place')
    rest = (' ' + rest)[:m.start()].strip()
  function = rest if rest and rest not in ('<null>', '<null> <null>', '??') else None
  return function, place, module


def own_place(place):
  """`place` relative to the repository when it lies in src/ or tests/, else None."""
  if not place:
    return None
  if os.path.isabs(place):
    rel = os.path.relpath(place, ROOT)
  else:
    rel = re.sub(r'^(?:\.\./)+', '', place)
  if rel.startswith(('src/', 'tests/')) and 'libsanitizer' not in rel:
    return rel
  return None


def stacks(report, owners=False):
  """The stacks of a report that show an access (or, with `owners`, those that show where a
  thread, a block or a mutex came from), each as its list of frame lines."""
  out, current, keep = [], None, not owners
  for line in report.splitlines():
    if FRAME_LINE.match(line) or line.strip() == '[failed to restore the stack]':
      if current is None:
        current = []
        if keep:
          out.append(current)
      current.append(line)
    else:
      current = None
      keep = bool(STACK_OWNERS.match(line)) == owners and (not owners or 'Location is' in line)
  return out


def made_inside(stack, libs, block_owner=None):
  """True when the access of `stack` was made inside a listed library. A stack the sanitizer
  could no longer restore counts as the library's when the block was allocated inside it."""
  for line in stack:
    if not FRAME_LINE.match(line):
      return block_owner is not None and made_inside(block_owner, libs)
    _, _, module = frame(line)
    module = os.path.basename(module or '')
    if module.startswith('libtsan.so'):
      continue
    return module in libs
  return False


def first_own(stack):
  """The first frame of `stack` in src/ or tests/, as "function (place)", or None."""
  for line in stack:
    function, place, _ = frame(line)
    rel = own_place(place)
    if rel:
      return f'{function or "?"} ({rel})', rel
  return None, None


def top_named(stack):
  """The first named frame of `stack` outside the sanitizer's runtime, as "function (module)"."""
  for line in stack:
    function, _, module = frame(line)
    base = os.path.basename(module or '')
    if base.startswith(RUNTIMES):
      continue
    if function:
      return f'{function} ({base})' if base else function
  for line in stack:
    _, _, module = frame(line)
    base = os.path.basename(module or '')
    if base and not base.startswith(RUNTIMES):
      return f'unnamed ({base})'
  return 'no stack'


def kind_of(head):
  """The kind of a report from its first line: the sanitizer and what it found, without the
  addresses and numbers of this one."""
  m = REPORT_HEAD.search(head)
  if not m:
    return 'cut short: ' + re.sub(r'0x[0-9a-f]+', '0x...', head.strip())
  what = re.split(r' \(pid=\d+\)| on (?:unknown )?address| on 0x', m.group('what'))[0]
  what = re.sub(r'0x[0-9a-f]+', '0x...', what).strip()
  return f"{m.group('tool')}: {what}"


class Groups:
  def __init__(self):
    self.count = collections.Counter()
    self.columns = {}
    self.example = {}

  def add(self, kind, report_stacks, source):
    where = None
    for stack in report_stacks:
      where, _ = first_own(stack)
      if where:
        break
    if not where:
      where = top_named(report_stacks[0]) if report_stacks else 'no stack'
    key = f'{kind} at {where}'
    self.count[key] += 1
    places = [first_own(s)[1] or '-' for s in report_stacks[:2]]
    self.columns.setdefault(key, ' / '.join(places) or '-')
    self.example.setdefault(key, source)

  def total(self):
    return sum(self.count.values())

  def lines(self):
    for key, n in self.count.most_common():
      yield f'{n:6} {key}  [{self.columns[key]}]  {self.example[key]}'


def ubsan_reports(path):
  """Each "runtime error" of the test output with its stack (the frame lines right after it)."""
  lines = open(path, errors='replace').read().splitlines()
  for i, line in enumerate(lines):
    m = re.search(r'(?P<place>\S+?:\d+):\d+: runtime error: (?P<what>.*)$', line)
    if not m:
      continue
    stack = []
    for following in lines[i + 1:]:
      if not FRAME_LINE.match(following):
        break
      stack.append(following)
    what = m.group('what').split(':', 1)[0]
    what = re.sub(r'\b\d+\b', 'N', re.sub(r'0x[0-9a-f]+', '0x...', what))
    # Without a stack, the place the check names stands for its frame.
    yield f'UndefinedBehaviorSanitizer: {what}', stack or [f"    #0 in ? {m.group('place')}"]


def main():
  folder, output = sys.argv[1], sys.argv[2]
  libs = libraries(sys.argv[3]) if len(sys.argv) > 3 else set()
  modules = Modules(os.path.dirname(os.path.abspath(folder)))
  own = Groups()
  set_aside = 0
  for name in sorted(os.listdir(folder)):
    symbolize(os.path.join(folder, name), modules)
    text = open(os.path.join(folder, name), errors='replace').read()
    # A sanitizer that died checked nothing: that must not pass as a clean run.
    for m in re.finditer(r'^(?:Tracer caught signal \d+.*\n)?==(?:[^=\n]+==)?\d+==(\w+Sanitizer has encountered a fatal error)',
                         text, flags=re.M):
      kind = m.group(1) + (' (its tracer crashed)' if m.group(0).startswith('Tracer') else '')
      own.add(kind, [], name)
    for report in re.split(r'^={10,}$', text, flags=re.M):
      head = REPORT_HEAD.search(report)
      if not head:
        continue
      if head.group('tool') == 'LeakSanitizer':
        # One report holds every leak of the process: each is a report of its own.
        heads = list(LEAK_HEAD.finditer(report))
        for i, leak in enumerate(heads):
          body = report[leak.end():heads[i + 1].start() if i + 1 < len(heads) else len(report)]
          own.add(f'LeakSanitizer: {leak.group(1).lower()} leak', stacks(body), name)
        if not heads:
          own.add(kind_of(head.group(0)), stacks(report), name)
        continue
      if head.group('tool') == 'ThreadSanitizer' and libs:
        st = stacks(report)
        owner = next(iter(stacks(report, owners=True)), None)
        if st and all(made_inside(s, libs, owner) for s in st):
          set_aside += 1
          continue
      own.add(kind_of(head.group(0)), stacks(report), name)
  if os.path.exists(output):
    for kind, stack in ubsan_reports(output):
      own.add(kind, [stack], os.path.basename(output))
  print(f'Sanitizer reports of the program: {own.total()}', end='')
  print(f' (set aside as the listed libraries\' own: {set_aside})' if libs else '')
  for line in own.lines():
    print(line)
  return 1 if own.total() else 0


if __name__ == '__main__':
  sys.exit(main())
