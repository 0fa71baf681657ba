#!/usr/bin/env python3
"""Writes the checked-in seed corpus of the fuzz targets (tests/fuzz/corpus/<target>/).

The sequence seeds follow the harness's decoding (SequenceHarness.cpp); the HOB seeds are the
malformed lists that firmware has shipped bugs for. Run it again after changing either."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as out:
        out.write(bytes(data))


# ---- Sequences ---------------------------------------------------------------------------------
def u32(v):
    return list(struct.pack('<I', v & 0xFFFFFFFF))


def create_sku(value, guid_sel=1, name=b'board7'):
    out = [0] + u32(value) + [guid_sel]
    if name is None:
        return out + [0]
    out += [1, len(name)]
    if len(name) >= 15:
        out += [1]  # terminated
    out += [(c - ord('A')) % 60 for c in name]
    return out + ([1] if name else [])


def add_data(guid_sel, kind, arg=(), seed=7, null=1):
    return [2, guid_sel, null, kind] + list(arg) + [seed]


def get_data(guid_sel, room_kind, arg=(), nulls=2):
    # Exact is a byte only when nothing is stored under the GUID: the seeds store first.
    return [4, guid_sel, nulls, room_kind] + list(arg)


def migrate(kind, pick):
    return [6, kind] + u32(pick)


SIGNAL = [7]


def fault(which, nth, status):
    return [8, which, nth - 1, status]


def consumer(guid_sel, room, action=0, extra=()):
    return [11, guid_sel, 1, room, action] + list(extra)


seqs = {
    'basic': [0x00] + create_sku(7) + add_data(1, 1, [4]) + get_data(1, 1) +
             migrate(0, 511) + get_data(1, 3, [5]) + SIGNAL + [1, 0x3F, 0],
    'consumer_adds': [0x00] + consumer(1, 32, 2, [2, 3, 9]) + create_sku(1) +
                     add_data(1, 1, [2]) + get_data(2, 1) + SIGNAL,
    'copy_alloc_fails': [0x00] + create_sku(2) + fault(0, 2, 0) + add_data(1, 2, [0x10, 0]) +
                        get_data(1, 1) + SIGNAL,
    'entry_alloc_fails': [0x01, 0] + SIGNAL,
    'entry_notify_fails': [0x10, 1] + create_sku(3) + add_data(1, 1, [1]) + SIGNAL,
    'publish_limit': [0x00] + create_sku(4, 0, None) + add_data(1, 5, [0x00, 0x0F]) +
                     add_data(2, 5, [0x00, 0x00]) + SIGNAL + add_data(3, 4, [3]) + SIGNAL,
    'migrations': [0x00] + create_sku(5) + add_data(1, 1, [9]) + migrate(1, 7) +
                  add_data(1, 1, [3]) + migrate(3, 1) + get_data(1, 1) + migrate(3, 0) +
                  migrate(2, 12345) + SIGNAL + get_data(1, 1),
    'end_of_pei_blob': [0x00] + create_sku(6, 9, b'abcdefghijklmnopqrst') + add_data(1, 1, [5]) +
                       add_data(5, 1, [1]) + SIGNAL,
    'warnings': [0x00] + fault(1, 1, 5) + fault(0, 1, 6) + create_sku(8) + add_data(1, 1, [2]) +
                fault(2, 1, 5) + SIGNAL + fault(4, 1, 0) + SIGNAL,
    'pool_runs_out': [0x00] + create_sku(9) + [10, 2, 60] + add_data(1, 1, [4]) +
                     add_data(2, 1, [4]) + get_data(2, 1) + SIGNAL,
}


def own_guid(n):
    # Choice 7 (past the palette) reads the GUID from the input.
    return [7] + list(struct.pack('<IHH8B', 0xA0000000 + n, 0x1111, 0x2222, 1, 2, 3, 4, 5, 6, 7, n & 0xFF))


def add_own(n, length):
    return [2] + own_guid(n) + [1, 1, length, n & 0xFF]


def get_own(n):
    return [4] + own_guid(n) + [2, 1]


# Long sequences: many items under GUIDs of their own (the search runs past every earlier
# item), and a mix of every operation repeated, with migrations and End of PEI in between.
many = [0x00] + create_sku(10)
for n in range(120):
    many += add_own(n, n % 16)
for n in range(0, 120, 7):
    many += get_own(n)
many += SIGNAL + get_own(119)
seqs['many_items'] = many
mixed = [0x00] + consumer(1, 40, 2, [3, 5, 1]) + create_sku(11)
for n in range(40):
    mixed += add_data(1 + n % 4, 1, [n % 16], seed=n) + get_data(1 + (n + 1) % 4, 1)
    mixed += migrate(n % 2, 8 * n + 1) + [1, n & 0x3F, n % 4]
    if n % 10 == 9:
        mixed += SIGNAL + fault(n % 5, 1 + n % 3, n % 8)
seqs['long_mixed'] = mixed

for name, data in seqs.items():
    write('sequence', name, data)
    write('sequence_image', name, data)

# ---- Bounded strings ---------------------------------------------------------------------------
strings = {
    'length_unterminated': [0, 0, 5, 0x40] + [0] + [5, 0] + list(b'abcde'),
    'copy_fits': [2, 4, 20, 0x08 | 0x80, 4, 0] + list(b'abc'),
    'copyn_truncates': [3, 4, 16, 4, 15, 0x08 | 0x80, 20, 0] + list(b'abcdefghijklmnopqrst'),
    'copy_overlap': [2, 4, 30, 0x08 | 0x40 | 0x80, 6, 0, 0] + list(b'hello') + [4, 0, 0],
    'copy_max_size': [2, 1, 2, 0x08 | 0x80, 10, 0] + list(b'ninechars'),
    'overlap_touching': [1] + u32(10) + u32(14) + u32(4) + u32(4) + [0],
}
for name, data in strings.items():
    write('safe_string', name, data)

# ---- Arithmetic --------------------------------------------------------------------------------
def value64(v):
    return [7] + [0] + list(struct.pack('<Q', v))


arith = {
    'divrem_edges': [0] + value64(10) + value64(3) + [0] + value64(2**64 - 1) + value64(2**32 + 1),
    'by32': [1] + value64(2**32 + 5) + value64(2),
    'bits': [2] + value64(2**63) + value64(0x80000000),
    'convert_exact': [3] + value64(2958300000 - 1) + value64(2958300000),
    'convert_shifted': [3] + value64(2**35) + value64(2**35 + 1),
}
for name, data in arith.items():
    write('arithmetic', name, data)

# ---- HOB lists ---------------------------------------------------------------------------------
DB_GUID = struct.pack('<IHH8B', 0xE4B2025B, 0xC7DB, 0x4E5D, 0xA6, 0x5E, 0x2B, 0x25, 0x7E, 0xB1,
                      0x05, 0x8E)


def hob(kind, body, length=None):
    size = 8 + len(body)
    return struct.pack('<HHI', kind, size if length is None else length, 0) + body


def phit():
    return hob(1, bytes(48))


END = struct.pack('<HHI', 0xFFFF, 8, 0)


def block(items, count=None, total=None, version=1, name=b'board\0', offsets=None):
    n = len(items) if count is None else count
    start = 68 + 36 * len(items)
    data_total = start + sum(len(d) for _, d in items)
    head = struct.pack('<II', 0x48564F4B, version) + DB_GUID
    head += struct.pack('<II', data_total if total is None else total, 7)
    head += bytes(16) + name.ljust(16, b'\0')[:16] + struct.pack('<I', n)
    descs, cursor = b'', start
    for index, (guid, data) in enumerate(items):
        off = cursor if offsets is None else offsets[index]
        descs += struct.pack('<II', 0x44554B53, 1) + guid + struct.pack('<QI', off, len(data))
        cursor += len(data)
    return head + descs + b''.join(d for _, d in items)


def db_hob(blk):
    body = DB_GUID + blk
    body += bytes((-len(body) - 8) % 8)
    return hob(4, body)


G1 = bytes(range(16))
good = block([(G1, b'abcde')])
lists = {
    'valid': phit() + db_hob(good) + END,
    'length_zero': phit() + hob(3, bytes(8), 0) + END,
    'length_short': phit() + hob(3, bytes(8), 4) + END,
    'guid_short': phit() + hob(4, bytes(16), 16) + END,
    'length_fff9': phit() + hob(4, DB_GUID + bytes(16), 0xFFF9) + END,
    'length_ffff': phit() + hob(4, DB_GUID + bytes(16), 0xFFFF) + END,
    'straddles_end': phit() + hob(3, bytes(56), 64)[:40],
    'no_end_marker': phit() + db_hob(good),
    'unknown_types': phit() + hob(0x1234, bytes(8)) + hob(0xFFFE, bytes(0)) + db_hob(good) + END,
    'count_overflows': phit() + db_hob(block([(G1, b'abcde')], count=0x071C71C8)) + END,
    'offset_wraps': phit() + db_hob(block([(G1, b'abcde')], offsets=[0xFFFFFFFE])) + END,
    'offset_high_half': phit() + db_hob(block([(G1, b'abcde')], offsets=[104 | (1 << 32)])) + END,
    'total_past_block': phit() + db_hob(block([(G1, b'abcde')], total=0x7FFFFFFF)) + END,
    'name_unterminated': phit() + db_hob(block([(G1, b'abcde')], name=b'X' * 16)) + END,
    'version_two': phit() + db_hob(block([(G1, b'abcde')], version=2)) + END,
    'two_items_same_guid': phit() + db_hob(block([(G1, b'abc'), (G1, b'defg')])) + END,
}
for name, data in lists.items():
    write('hob_reader', name, data)
    write('hob_decoder', name, b'\0' + data)


# ---- OS tables (firmware/include/OsTable.h), for the same target: the reader tries every input
# as a HOB list, a database block, identification data and an OS table.
OS_GUID = struct.pack('<IHH8B', 0xDDB9EBC6, 0x53B6, 0x4ABE, 0x81, 0x32, 0x26, 0xB7, 0x8F, 0xC0,
                      0x0E, 0xC7)
ID_GUID = struct.pack('<IHH8B', 0x0BE118F1, 0x91A8, 0x464F, 0xB2, 0x19, 0x16, 0x1F, 0x4B, 0xD1,
                      0x71, 0x32)


def identity_hob(version=1, source=4):
    data = struct.pack('<7I', version, source, 3, 3, 3, 1, 7) + b'board'.ljust(16, b'\0')
    return hob(4, ID_GUID + data + struct.pack('<I', 0))


def os_table(database, identification=b'', version=1, fix=True, data_offset=54):
    data_len = 32 + len(database)
    id_offset = (data_len + 7) & ~7 if identification else 0
    body = struct.pack('<IHHIIIIII', 0x5444564B, version, 32, 1 if identification else 0, 32,
                       len(database), id_offset, len(identification), 0) + database
    if identification:
        body += bytes(id_offset - len(body)) + identification
    table = bytearray(b'UEFI' + struct.pack('<IBB', 54 + len(body), 1, 0) + b'KOVDB KOVDBTBL' +
                      struct.pack('<I', 1) + b'KOVD' + struct.pack('<I', 1) + OS_GUID +
                      struct.pack('<H', data_offset) + body)
    if fix:
        table[9] = (-sum(table)) & 0xFF
    return bytes(table)


tables = {
    'os_table_valid': os_table(db_hob(good), identity_hob()),
    'os_table_no_identification': os_table(db_hob(good)),
    'os_table_checksum': os_table(db_hob(good), fix=False),
    'os_table_data_version_two': os_table(db_hob(good), version=2),
    'os_table_identity_version_two': os_table(db_hob(good), identity_hob(version=2)),
    'os_table_data_offset_past': os_table(db_hob(good), data_offset=0xFFFF),
    'os_table_database_broken': os_table(db_hob(block([(G1, b'abcde')], offsets=[0xFFFFFFFE]))),
}
for name, data in tables.items():
    write('hob_reader', name, data)
saved = b'KOVHOBS\0' + struct.pack('<IIII8x', 1, 32, 0x100000, len(lists['valid'])) + lists['valid']
write('hob_decoder', 'saved_file', b'\1' + saved)
write('hob_decoder', 'saved_file_short', b'\1' + saved[:40])
write('hob_decoder', 'dump_offset', bytes([2 + 3 * 16]) + bytes(16) + lists['valid'])


# ---- Board data version 2 (firmware/include/BoardData.h) ------------------------------------------------
def family(source, width, address, mask, shift, file_name, skus, ranges, fallback=0xFFFFFFFF):
    """skus: (flags, value, guid, name, [(guid, bytes)]); the pool shares bytes-equal blobs."""
    refs, pool, entries = [], b'', {}
    for _, _, _, _, blobs in skus:
        for guid, data in blobs:
            if data not in entries:
                entries[data] = len(pool)
                pool += data + bytes(-len(data) % 4)
            refs.append((guid, entries[data], len(data)))
    out = b''.join([
        struct.pack('<5I', source, width, address, mask, shift), file_name.ljust(56, b'\0')])
    first = 0
    for flags, value, guid, name, blobs in skus:
        out += struct.pack('<II', flags, value) + guid + name.ljust(16, b'\0')
        out += struct.pack('<II', first, len(blobs))
        first += len(blobs)
    for low, high, sku in ranges:
        out += struct.pack('<III', low, high, sku)
    for guid, offset, size in refs:
        out += guid + struct.pack('<II', offset, size)
    total = 48 + len(out) + len(pool)
    header = b'KOVB' + struct.pack('<11I', 2, total, 0, len(skus), len(ranges), len(refs),
                                   len(entries), fallback, len(pool), 0, 0)
    return header + out + pool


GA, GB, GC = bytes(range(16)), bytes(range(16, 32)), bytes(range(32, 48))
three = [(3, 0xA2, GC, b'KovEvb-A2', [(GA, b'\x5a'), (GB, b'\x10\x20\x30\x40')]),
         (2, 0xA3, bytes(16), b'KovEvb-A3', [(GA, b'\x5a'), (GC, b'\x07\x08\x09'), (GB, b'\x5a')]),
         (0, 0xB0, bytes(16), b'', [])]
write('board_data', 'family-cmos.bin', family(2, 8, 0x54, 0x0F, 0, b'', three,
                                              [(1, 1, 0), (4, 7, 1), (9, 9, 2)]))
write('board_data', 'family-fw-cfg-fallback.bin',
      family(4, 0, 0, 0xFFFFFFFF, 0, b'opt/x', three, [(5, 5, 0), (0x1F, 0x20, 1)], fallback=2))
write('board_data', 'family-pci.bin', family(3, 16, 3 << 11 | 2, 0x000F, 0, b'', three,
                                             [(4, 4, 1), (8, 8, 0)]))
write('board_data', 'family-io-no-match.bin', family(1, 32, 0x80, 0xF0000000, 28, b'', three,
                                                     [(0, 9, 0)]))


def delta_family(source, width, address, mask, shift, file_name, skus, ranges, guids, items,
                 defaults, fallback=0xFFFFFFFF):
    """Version 3. skus: (flags, value, guid, name, [(default, item)]); items: (guid index,
    bytes), the first `defaults` of them the defaults; the pool shares bytes-equal items."""
    pool, entries, packed = b'', {}, b''
    for guid, data in items:
        if data not in entries:
            entries[data] = len(pool)
            pool += data + bytes(-len(data) % 4)
        packed += struct.pack('<IHH', entries[data], len(data), guid)
    out = b''.join([
        struct.pack('<5I', source, width, address, mask, shift), file_name.ljust(56, b'\0')])
    first, deltas = 0, b''
    for flags, value, guid, name, own in skus:
        out += struct.pack('<II', flags, value) + guid + name.ljust(16, b'\0')
        out += struct.pack('<II', first, len(own))
        first += len(own)
        deltas += b''.join(struct.pack('<HH', default, item) for default, item in own)
    for low, high, sku in ranges:
        out += struct.pack('<III', low, high, sku)
    out += b''.join(guids) + packed + deltas
    total = 48 + len(out) + len(pool)
    header = b'KOVB' + struct.pack('<11I', 3, total, 0, len(skus), len(ranges), len(guids),
                                   len(items), defaults, first, fallback, len(pool))
    return header + out + pool


deltas = [(3, 0xA2, GC, b'KovEvb-A2', []),
          (2, 0xA3, bytes(16), b'KovEvb-A3', [(1, 2), (0xFFFF, 3)]),
          (0, 0xB0, bytes(16), b'', [(0, 0xFFFF), (1, 0xFFFF)])]
write('board_data', 'delta-family-cmos.bin',
      delta_family(2, 8, 0x54, 0x0F, 0, b'', deltas, [(1, 1, 0), (4, 7, 1), (9, 9, 2)],
                   [GA, GB, GC], [(0, b'\x5a'), (1, b'\x10\x20\x30\x40'),
                                  (2, b'\x07\x08\x09'), (1, b'\x5a')], 2))
write('board_data', 'delta-family-fw-cfg-fallback.bin',
      delta_family(4, 0, 0, 0xFFFFFFFF, 0, b'opt/x', deltas, [(5, 5, 0), (0x1F, 0x20, 1)],
                   [GA, GB, GC], [(0, b'\x5a'), (1, b'\x10\x20\x30\x40'),
                                  (2, b'\x07\x08\x09'), (1, b'\x5a')], 2, fallback=2))
