#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/TARGET/.

The output is committed; run this again only to change the seeds. Archives
are made with 7zz, so it must be installed.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, 'corpus')


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(CORPUS, target, name), 'wb') as f:
        f.write(data)


def text_frames():
    frames = {
        'hello': {'request': {'act': 'HELLO'}},
        'load_echo': {'request': {'act': 'LOAD', 'module': 'echo'}},
        'load_unlisted': {'request': {'act': 'LOAD', 'module': 'other'}},
        'load_number': {'request': {'act': 'LOAD', 'module': 7}},
        'initmc': {'request': {'act': 'INITMC'}},
        'echo': {'target': 'echo', 'request': {'b': [1, 2.5, None, True], 'a': 'x\u00e9'}},
        'echo_string': {'target': 'echo', 'request': ''},
        'unknown_target': {'target': 'missing', 'request': 1},
    }
    for name, frame in frames.items():
        write('text_frame', name, json.dumps(frame))
    write('text_frame', 'trailing', '{"target": "echo", "request": 1} x')


def ws_frame(header, payload=b'', masked=True, length=None, form=None, key=b''):
    """One frame's header and payload; a masked frame gets `key` (none for
    the frame_sequence target, which adds its own) and its payload is left
    as it is (a key of zeros masks nothing)."""
    if isinstance(payload, str):
        payload = payload.encode()
    n = len(payload) if length is None else length
    form = form or (7 if n < 126 else 16 if n < 65536 else 64)
    bit = 0x80 if masked else 0
    if form == 7:
        head = bytes([header, bit | n])
    elif form == 16:
        head = bytes([header, bit | 126]) + struct.pack('>H', n)
    else:
        head = bytes([header, bit | 127]) + struct.pack('>Q', n)
    return head + (key if masked else b'') + payload


def frame_cases(frame):
    hello = json.dumps({'request': {'act': 'HELLO'}})
    echo = json.dumps({'target': 'echo', 'request': {'text': 'h\u00e9llo \u2603'}}, ensure_ascii=False)
    seeds = {
        'one_frame': frame(0x81, hello),
        'two_fragments': frame(0x01, hello[:10]) + frame(0x80, hello[10:]),
        'ping_between': frame(0x01, echo[:7]) + frame(0x89, 'p') + frame(0x80, echo[7:]),
        'long_fragment': frame(0x01, '{"request": {"act": "HELLO", "pad": "' + 'x' * 400)
                         + frame(0x80, '"}}'),
        'split_character': frame(0x01, echo.encode()[:echo.encode().index(0xe2) + 1])
                           + frame(0x80, echo.encode()[echo.encode().index(0xe2) + 1:]),
        'invalid_utf8': frame(0x81, b'{"a": "\xf4\x90\x80\x80"}'),
        'close_code': frame(0x88, struct.pack('>H', 1000) + b'bye'),
        'rsv_and_opcode': frame(0xC1, hello) + frame(0x83, 'x'),
        'long_ping': frame(0x89, 'p' * 126),
        'binary_fragments': frame(0x02, b'\x00\x01') + frame(0x80, b'\x02'),
        'unmasked': frame(0x81, hello, masked=False),
        'long_forms': frame(0x01, hello[:5], form=16) + frame(0x80, hello[5:], form=64),
        # lengths that wrap, or pass the limit, when added to what came
        'wrapping_continuation': frame(0x01, 'x' * 100) + frame(0x80, length=2**64 - 100),
        'top_bit_length': frame(0x81, length=2**63),
        'largest_length': frame(0x81, length=2**63 - 1),
        'over_the_limit': frame(0x01, 'x' * 100) + frame(0x80, length=4194304 - 99),
        'announced_not_sent': frame(0x81, 'x', length=4194304),
    }
    return seeds


def frame_sequences():
    """Frames as the frame_sequence target reads them: as on the wire, but
    with no mask key (a masked frame gets one) and the payload unmasked."""
    for name, data in frame_cases(ws_frame).items():
        write('frame_sequence', name, data)


def frame_reader_inputs():
    """The same frames as the frame_reader target reads them: a byte saying
    how they are cut and timed, then the frames as on the wire."""
    def frame(*args, **kwargs):
        return ws_frame(*args, key=bytes(4), **kwargs)
    for name, data in frame_cases(frame).items():
        write('frame_reader', name + '_whole', bytes([0x9F]) + data)
        write('frame_reader', name + '_bytewise', bytes([0x80]) + data)


def manifests():
    digest = 'ab' * 64
    one = {'echo': {'latest': '1.0.0', 'versions': {'1.0.0': {
        'install': 'https://localhost:25960/archives/echo.7z', 'size': 1234,
        'sha512e': digest, 'sha512d': digest}}}}
    write('manifest', 'one', json.dumps(one))
    odd = {
        'a': {'latest': 2, 'versions': {'2': {'size': '99999999999', 'install': 5}}},
        'b': {'latest': '1', 'versions': {'1': None}},
        'c': {'latest': ['1'], 'versions': []},
        'd': None,
        '': {'latest': '', 'versions': {'': {'size': -1}}},
        '../x': {'latest': '1', 'versions': {'1': {'install': 'x'}}},
    }
    write('manifest', 'odd', json.dumps(odd))
    write('manifest', 'array', '[1, {"echo": {}}]')
    # The same target reads its input as the manifest's signature file too.
    write('manifest', 'signature', 'launcher-manifest-signature 2\n'
          'key 8fda27f3f5496e23\n'
          'manifest https://localhost:25960/online/win.json\n'
          'serial 1797214850\n'
          'signed 2026-12-14T02:20:50Z\n'
          'expires 2027-01-13T02:20:50Z\n'
          'signature MEUCIQCLKCjGAcUJDsTQHCJksgWTNTxWizl5BdoV1NXjt9gusgIhAJCv2Snn\n')


def archives():
    work = tempfile.mkdtemp()
    try:
        def make(name, switches, files):
            src = os.path.join(work, name)
            os.makedirs(src)
            for path, data in files.items():
                full = os.path.join(src, path)
                if data is None:
                    os.makedirs(full, exist_ok=True)
                    continue
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'wb') as f:
                    f.write(data)
            out = os.path.join(work, name + '.7z')
            subprocess.run(['7zz', 'a', '-bso0', '-bse0', '-bsp0', *switches, out, '.'],
                           cwd=src, check=True)
            with open(out, 'rb') as f:
                return f.read()

        text = b'module data, repeated. ' * 8
        # Bytes with call and jump opcodes, so the x86 filters change something.
        code = bytes([0x55, 0xe8, 0x10, 0x00, 0x00, 0x00, 0xe9, 0xf0, 0xff, 0xff, 0xff, 0x90] * 16)
        tree = {'lib.so': code, 'sub/data.txt': text, 'empty': b'', 'dir/': None}
        write('archive', 'lzma', make('lzma', ['-m0=LZMA'], tree))
        write('archive', 'lzma2_solid', make('lzma2', ['-m0=LZMA2', '-ms=on'], tree))
        write('archive', 'bcj_lzma', make('bcj', ['-m0=BCJ', '-m1=LZMA'], {'lib.so': code}))
        write('archive', 'bcj2', make('bcj2', ['-m0=BCJ2', '-m1=LZMA', '-m2=LZMA', '-m3=LZMA',
                                               '-mb0s0:1', '-mb0s1:2', '-mb0s2:3'],
                                      {'lib.so': code}))
        write('archive', 'ppmd', make('ppmd', ['-m0=PPMd'], {'a.txt': text}))
        write('archive', 'copy', make('copy', ['-m0=Copy'], {'a.txt': text, 'empty': b''}))
        write('archive', 'empty_files', make('empties', [], {'a': b'', 'b/c': b''}))
        write('archive', 'directories', make('dirs', [], {'a/': None, 'a/b/': None}))
        good = make('damaged', ['-m0=LZMA2'], {'lib.so': code, 'a.txt': text})
        flipped = bytearray(good)
        flipped[40] ^= 0xFF  # inside the packed stream
        write('archive', 'damaged_data', bytes(flipped))
        write('archive', 'truncated', good[:len(good) - 20])
    finally:
        shutil.rmtree(work)


def elf_with_note(elf_class, notes):
    """A file of ELF headers and one SHT_NOTE section, nothing else."""
    body = b''
    for owner, note_type, desc in notes:
        name = owner + b'\0'
        pad = lambda b: b + b'\0' * (-len(b) % 4)
        body += struct.pack('<III', len(name), len(desc), note_type) + pad(name) + pad(desc)
    if elf_class == 64:
        ehdr_size, shdr_size = 64, 64
    else:
        ehdr_size, shdr_size = 52, 40
    note_offset = ehdr_size
    shoff = note_offset + len(body)
    ident = b'\x7fELF' + bytes([1 if elf_class == 32 else 2, 1, 1]) + b'\0' * 9
    if elf_class == 64:
        ehdr = ident + struct.pack('<HHIQQQIHHHHHH', 3, 62, 1, 0, 0, shoff, 0, ehdr_size, 0, 0,
                                   shdr_size, 2, 0)
        null = b'\0' * shdr_size
        note = struct.pack('<IIQQQQIIQQ', 0, 7, 2, 0, note_offset, len(body), 0, 0, 4, 0)
    else:
        ehdr = ident + struct.pack('<HHIIIIIHHHHHH', 3, 3, 1, 0, 0, shoff, 0, ehdr_size, 0, 0,
                                   shdr_size, 2, 0)
        null = b'\0' * shdr_size
        note = struct.pack('<IIIIIIIIII', 0, 7, 2, 0, note_offset, len(body), 0, 0, 4, 0)
    return ehdr + body + null + note


def version_notes():
    fdo = 0xcafe1a7e
    write('version_note', 'elf64', elf_with_note(64, [(b'FDO', fdo, b'{"version":"1.2.3.4"}\0')]))
    write('version_note', 'elf32', elf_with_note(32, [(b'FDO', fdo, b'{"version":"65535.0.1"}\0')]))
    write('version_note', 'two_notes', elf_with_note(64, [
        (b'GNU', 3, b'\x01' * 20), (b'FDO', fdo, b'{"type":"module","version":"2.0"}\0')]))
    write('version_note', 'not_elf', b'MZ' + b'\0' * 62)


def launcher_updates():
    digest = 'ab' * 64
    write('launcher_update', 'record', json.dumps({
        'target': 'linux-x86_64', 'version': '1.2.3', 'url': 'https://vendor.test/archives/launcher-1.2.3',
        'size': 12345678, 'sha512': digest, 'rollout': 10}).encode())
    write('launcher_update', 'record_limits', json.dumps({
        'target': 'windows-x86', 'version': '65535.65535.65535', 'url': 'https://a/b',
        'size': 64 << 20, 'sha512': digest, 'rollout': 100, 'later': [1, 2]}).encode())
    write('launcher_update', 'state', b'launcher-update-state 1\ngood 1.2.0\nbad 1.3.0\ntrying 1.4.0 2\n')
    write('launcher_update', 'state_empty', b'launcher-update-state 1\n')
    write('launcher_update', 'settings', b'https://vendor.test/online/win.launcher.json\n600')


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    text_frames()
    frame_sequences()
    frame_reader_inputs()
    manifests()
    archives()
    version_notes()
    launcher_updates()


if __name__ == '__main__':
    sys.exit(main())
