#!/usr/bin/env python3
"""Generates the decoder's Huffman and band tables from the checked table data.

Usage: python3 tools/gen_tables.py [TABLES_DIR] [--check]

TABLES_DIR holds huffman_codebooks.tsv and swb_offsets.tsv (default: ../shared/tables relative
to the repository root). Writes decoder/syntax/huffman_tables.cpp and
decoder/syntax/band_tables.cpp, and tools/frame-writer/codebook_tables.cpp (the codebooks in
the writing direction, for ossel-frame-writer); with --check, writes nothing and exits 1 when
any file differs from what would be generated.

The input is validated before anything is written: every codebook must be prefix-free and
complete, its indices must be the standard's mixed-radix numbering of its values, and every
band table must start at 0, rise strictly and end at the window length.
"""

import os
import sys

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TABLES_DIR = os.path.join(REPO_ROOT, "..", "shared", "tables")
OUTPUT_DIR = os.path.join(REPO_ROOT, "decoder", "syntax")
WRITER_DIR = os.path.join(REPO_ROOT, "tools", "frame-writer")

# Codebook shapes: values per codeword, whether the values are signed, and the largest magnitude.
SPECTRAL_BOOKS = {
    1: (4, True, 1),
    2: (4, True, 1),
    3: (4, False, 2),
    4: (4, False, 2),
    5: (2, True, 4),
    6: (2, True, 4),
    7: (2, False, 7),
    8: (2, False, 7),
    9: (2, False, 12),
    10: (2, False, 12),
    11: (2, False, 16),
}

# Two-step codebooks and the width of their first lookup. Codebook 10 uses 6 bits because its
# many 6-bit codewords would otherwise all need a second lookup.
FIRST_STEP_BITS = {1: 5, 2: 5, 4: 5, 6: 5, 8: 5, 10: 6, 11: 5}
TREE_BOOKS = (3, 5, 7, 9)

# Width of the first lookup of the decoding tables (every spectral codebook and the scale
# factor code): 9 bits resolve all but a few percent of the codewords in one step and keep
# a codebook's table near 4 KB, small enough for several to share the first-level cache.
LOOKUP_BITS = 9
# The unsigned codebooks' tables are indexed by the codeword together with its sign bits
# (each entry holds the signed values), which makes their codes longer: a wider first lookup
# keeps most of them to one step. Codebook 11, the commonest, resolves 89 % (by codeword
# probability) in 11 bits against 56 % in 9; its table is then about 20 KB.
UNSIGNED_LOOKUP_BITS = {3: 10, 4: 10, 7: 10, 8: 10, 9: 10, 10: 10, 11: 11}

# A spectral codeword entry's `next` holds the index of its signed values in the decoder's
# tables of value vectors (decoder/syntax/huffman_tables.h): pairs of values in
# -PAIR_VECTOR_LIMIT..PAIR_VECTOR_LIMIT, quads in -QUAD_VECTOR_LIMIT..QUAD_VECTOR_LIMIT,
# each value a digit (value + limit) of base 2 * limit + 1, the first the most significant.
# A pair with codebook 11's escape value (16 or -16) names no vector: ESCAPE_VECTOR.
PAIR_VECTOR_LIMIT = 15
QUAD_VECTOR_LIMIT = 2
ESCAPE_VALUE = 16
ESCAPE_VECTOR = 0xFFFF


def vector_index(values):
    """Index of a codeword's signed values in the value vector table of their count."""
    if len(values) == 2 and ESCAPE_VALUE in map(abs, values):
        return ESCAPE_VECTOR
    limit = PAIR_VECTOR_LIMIT if len(values) == 2 else QUAD_VECTOR_LIMIT
    index = 0
    for v in values:
        if abs(v) > limit:
            raise TableError("value %d outside the value vector table" % v)
        index = index * (2 * limit + 1) + v + limit
    return index


SCALE_FACTOR_CODEWORDS = 121
SCALE_FACTOR_OFFSET = 60  # a scale factor codeword's index minus this is the difference it codes

# Low-delay (512-line) long-window band tables. They are not part of the table data, so they
# are kept here. Rows exist for sample rate indices 3 to 7; every entry of a row is a band
# start and the decoder ends the last band at the frame length, so a row of n starts gives n
# bands (36, 37 and 31: one band fewer would merge the top two bands into one).
LD_BAND_COUNTS = [0, 0, 0, 36, 36, 37, 31, 31, 0, 0, 0, 0]
LD_ROW_48000 = [
    0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 68, 76, 84, 92, 100, 112, 124,
    136, 148, 164, 184, 208, 236, 268, 300, 332, 364, 396, 428, 460,
]
LD_ROW_32000 = [
    0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 108, 120, 132,
    144, 160, 176, 192, 212, 236, 260, 288, 320, 352, 384, 416, 448, 480,
]
LD_ROW_24000 = [
    0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 52, 60, 68, 80, 92, 104, 120, 140, 164, 192,
    224, 256, 288, 320, 352, 384, 416, 448, 480,
]
LD_ROWS = {3: LD_ROW_48000, 4: LD_ROW_48000, 5: LD_ROW_32000, 6: LD_ROW_24000, 7: LD_ROW_24000}
LD_WINDOW_LENGTH = 512

# Bands of a Main-profile long window that carry a prediction_used flag, per sample rate index.
PREDICTION_BAND_LIMIT = [33, 33, 38, 40, 40, 40, 41, 41, 37, 37, 37, 34]

SAMPLE_RATE_INDICES = 12
LONG_WINDOW_LENGTH = 1024
SHORT_WINDOW_LENGTH = 128


class TableError(Exception):
    pass


def read_tsv(path):
    """Returns the data rows of a tab-separated file as lists of fields (comments and the
    header line dropped)."""
    rows = []
    header_seen = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if not header_seen:
                header_seen = True
                continue
            rows.append(line.split("\t"))
    return rows


# --- Huffman codebooks -----------------------------------------------------------------------


class Codeword:
    def __init__(self, index, bits, values):
        self.index = index
        self.bits = bits
        self.values = values


def load_codebooks(path):
    books = {}
    for fields in read_tsv(path):
        if len(fields) != 5:
            raise TableError("%s: malformed row %r" % (path, fields))
        book, index, length, bits, values = fields
        key = "sf" if book == "sf" else int(book)
        if len(bits) != int(length) or set(bits) - {"0", "1"}:
            raise TableError("codebook %s index %s: bad codeword %r" % (book, index, bits))
        books.setdefault(key, []).append(
            Codeword(int(index), bits, [int(v) for v in values.split()]))
    return books


def check_prefix_code(name, codewords):
    """Raises unless the codewords are prefix-free and complete (Kraft sum exactly 1)."""
    ordered = sorted(codewords, key=lambda c: c.bits)
    for a, b in zip(ordered, ordered[1:]):
        if b.bits.startswith(a.bits):
            raise TableError("codebook %s: %s is a prefix of %s" % (name, a.bits, b.bits))
    longest = max(len(c.bits) for c in codewords)
    if sum(1 << (longest - len(c.bits)) for c in codewords) != 1 << longest:
        raise TableError("codebook %s is not complete" % name)


def check_codebooks(books):
    sf = books.get("sf", [])
    if sorted(c.index for c in sf) != list(range(SCALE_FACTOR_CODEWORDS)):
        raise TableError("scale factor codebook must hold indices 0..120")
    for c in sf:
        if c.values != [c.index - SCALE_FACTOR_OFFSET]:
            raise TableError("scale factor index %d: value %r" % (c.index, c.values))
    check_prefix_code("sf", sf)
    for book, (dim, signed, largest) in SPECTRAL_BOOKS.items():
        codewords = books.get(book, [])
        radix = 2 * largest + 1 if signed else largest + 1
        if sorted(c.index for c in codewords) != list(range(radix ** dim)):
            raise TableError("codebook %d: indices are not 0..%d" % (book, radix ** dim - 1))
        for c in codewords:
            # The standard numbers the entries by their values, first value most significant.
            digits = [v + largest if signed else v for v in c.values]
            index = 0
            for d in digits:
                if not 0 <= d < radix:
                    raise TableError("codebook %d index %d: value out of range" % (book, c.index))
                index = index * radix + d
            if len(c.values) != dim or index != c.index:
                raise TableError("codebook %d index %d: values %r" % (book, c.index, c.values))
        check_prefix_code(str(book), codewords)


def build_two_step(codewords, n):
    """Returns (first_step, second_step): first_step holds 2^n (index, extra_bits) pairs,
    second_step the (length, values) entries they point at, in the order of the slots."""
    first_step = []
    second_step = []
    entry_of = {}
    for slot in range(1 << n):
        prefix = format(slot, "0%db" % n)
        short = [c for c in codewords if len(c.bits) <= n and prefix.startswith(c.bits)]
        if short:
            c = short[0]
            if c.bits not in entry_of:
                entry_of[c.bits] = len(second_step)
                second_step.append((len(c.bits), c.values))
            first_step.append((entry_of[c.bits], 0))
            continue
        longer = [c for c in codewords if c.bits.startswith(prefix)]
        extra = max(len(c.bits) for c in longer) - n
        first_step.append((len(second_step), extra))
        for tail in range(1 << extra):
            bits = prefix + format(tail, "0%db" % extra)
            match = [c for c in longer if bits.startswith(c.bits)]
            second_step.append((len(match[0].bits), match[0].values))
    if len(second_step) >= 1 << 16:
        raise TableError("second-step table too large for 16-bit indices")
    return first_step, second_step


def build_trie(codewords):
    root = {}
    for c in codewords:
        node = root
        for bit in c.bits[:-1]:
            node = node.setdefault(bit, {})
        node[c.bits[-1]] = c
    return root


def breadth_first(root):
    """Returns the nodes of a code trie in breadth-first order and each node's position.
    Breadth-first order keeps every forward distance small."""
    order = [root]
    i = 0
    while i < len(order):
        node = order[i]
        i += 1
        if isinstance(node, dict):
            order.append(node["0"])
            order.append(node["1"])
    return order, {id(node): k for k, node in enumerate(order)}


def build_spectral_tree(codewords, dim):
    """Returns the flat byte list of a spectral tree: per node a leaf flag and dim bytes
    (the two child distances, padded, for internal nodes; the values for leaves), followed by
    one guard leaf of zeros that no codeword reaches."""
    order, position = breadth_first(build_trie(codewords))
    data = []
    for k, node in enumerate(order):
        if isinstance(node, dict):
            d0 = position[id(node["0"])] - k
            d1 = position[id(node["1"])] - k
            if not (0 < d0 <= 127 and 0 < d1 <= 127):
                raise TableError("tree distance does not fit a signed byte")
            data.append([0, d0, d1] + [0] * (dim - 2))
        else:
            data.append([1] + node.values)
    data.append([1] + [0] * dim)
    return data


def build_scale_factor_tree(codewords):
    """Returns the scale factor tree as (byte0, byte1) nodes: internal nodes hold the forward
    distances of the 0 and 1 children, leaves the codeword index and 0."""
    order, position = breadth_first(build_trie(codewords))
    nodes = []
    for k, node in enumerate(order):
        if isinstance(node, dict):
            d0 = position[id(node["0"])] - k
            d1 = position[id(node["1"])] - k
            if not (0 < d0 <= 255 and 0 < d1 <= 255):
                raise TableError("scale factor tree distance does not fit a byte")
            nodes.append((d0, d1))
        else:
            nodes.append((node.index, 0))
    return nodes


def with_sign_bits(codewords):
    """The codewords of an unsigned codebook extended by their sign bits: one codeword per
    sign pattern, the codeword's bits followed by a bit per non-zero value (1 negates it),
    with the values signed accordingly. The result is again a complete prefix code."""
    out = []
    for c in codewords:
        nonzero = [i for i, v in enumerate(c.values) if v != 0]
        for pattern in range(1 << len(nonzero)):
            signs = format(pattern, "0%db" % len(nonzero)) if nonzero else ""
            values = list(c.values)
            for bit, i in zip(signs, nonzero):
                if bit == "1":
                    values[i] = -values[i]
            out.append(Codeword(c.index, c.bits + signs, values))
    return out


def build_lookup(codewords, bits, vectors=False):
    """Returns the entries of a lookup table: 2^bits primary entries indexed by the next bits
    of the stream, then the subtables. An entry is (values, length, subtable_bits, next): a
    codeword of length bits or fewer fills every primary slot it begins; a slot that begins
    longer codewords points at a subtable (length 0, subtable_bits holding the subtable's
    index width, next its first entry) indexed by the bits after the first `bits`, sized by
    the longest codeword under that slot. With vectors, a codeword's next is the
    vector_index of its values."""
    def entry(c):
        values = (c.values + [0, 0, 0, 0])[:4]
        return (values, len(c.bits), 0, vector_index(c.values) if vectors else 0)

    primary = []
    subtables = []
    for slot in range(1 << bits):
        prefix = format(slot, "0%db" % bits)
        short = [c for c in codewords if len(c.bits) <= bits and prefix.startswith(c.bits)]
        if short:
            primary.append(entry(short[0]))
            continue
        longer = [c for c in codewords if c.bits.startswith(prefix)]
        extra = max(len(c.bits) for c in longer) - bits
        start = (1 << bits) + len(subtables)
        primary.append(([0, 0, 0, 0], 0, extra, start))
        for tail in range(1 << extra):
            code = prefix + format(tail, "0%db" % extra)
            match = [c for c in longer if code.startswith(c.bits)]
            subtables.append(entry(match[0]))
    table = primary + subtables
    if len(table) >= 1 << 16:
        raise TableError("lookup table too large for 16-bit indices")
    return table


def lookup_rows(name, table):
    rows = ["const HuffmanEntry %s[%d] = {" % (name, len(table))]
    rows += wrap(["{{%s}, %d, %d, %d}" % (", ".join(str(v) for v in values), length, sub, nxt)
                  for values, length, sub, nxt in table], 4)
    rows.append("};")
    return rows


def wrap(items, per_line, indent="    "):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append(indent + ", ".join(items[i:i + per_line]) + ",")
    return lines


def generate_huffman(books, source):
    out = [
        "// Generated by tools/gen_tables.py from %s (the standard's scale factor" % source,
        "// and spectral Huffman codebooks). Do not edit: change the generator and run it again.",
        "#include \"decoder/syntax/huffman_tables.h\"",
        "",
        "// clang-format off",
        "namespace {",
        "",
    ]
    two_step = {}
    for book, n in sorted(FIRST_STEP_BITS.items()):
        dim = SPECTRAL_BOOKS[book][0]
        first, second = build_two_step(books[book], n)
        two_step[book] = (n, len(second), dim)
        out.append("// Codebook %d: first step indexed by the next %d bits." % (book, n))
        out.append("const FirstStepEntry first_step_%d[%d] = {" % (book, len(first)))
        out += wrap(["{%d, %d}" % e for e in first], 8)
        out.append("};")
        kind = "QuadEntry" if dim == 4 else "PairEntry"
        out.append("const %s second_step_%d[%d] = {" % (kind, book, len(second)))
        items = ["{%d, {%s}}" % (length, ", ".join(str(v) for v in values))
                 for length, values in second]
        out += wrap(items, 5 if dim == 4 else 7)
        out.append("};")
        out.append("")
    trees = {}
    for book in TREE_BOOKS:
        dim = SPECTRAL_BOOKS[book][0]
        nodes = build_spectral_tree(books[book], dim)
        trees[book] = (len(nodes), dim + 1)
        out.append("// Codebook %d: %d nodes of %d bytes (leaf flag, then distances or values)."
                   % (book, len(nodes), dim + 1))
        out.append("const int8_t tree_%d[%d] = {" % (book, len(nodes) * (dim + 1)))
        out += wrap([", ".join(str(b) for b in node) for node in nodes], 4 if dim == 4 else 6)
        out.append("};")
        out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append("const uint8_t first_step_bits[12] = {%s};" % ", ".join(
        str(FIRST_STEP_BITS.get(b, 0)) for b in range(12)))
    out.append("")
    out.append("const TwoStepCodebook two_step_codebooks[12] = {")
    for b in range(12):
        if b in two_step:
            n, size, dim = two_step[b]
            quads = "second_step_%d" % b if dim == 4 else "nullptr"
            pairs = "second_step_%d" % b if dim == 2 else "nullptr"
            out.append("    {first_step_%d, %s, %s, %d, %d}," % (b, quads, pairs, size, n))
        else:
            out.append("    {nullptr, nullptr, nullptr, 0, 0},")
    out.append("};")
    out.append("")
    out.append("const TreeCodebook tree_codebooks[12] = {")
    for b in range(12):
        if b in trees:
            count, node_bytes = trees[b]
            out.append("    {tree_%d, %d, %d}," % (b, count, node_bytes))
        else:
            out.append("    {nullptr, 0, 0},")
    out.append("};")
    out.append("")
    lookups = {}
    # The spectral lookup tables have external linkage (declared in huffman_tables.h), so
    # that code can take their addresses as constants.
    spectral_rows = []
    for book in sorted(SPECTRAL_BOOKS):
        signed = SPECTRAL_BOOKS[book][1]
        codewords = books[book] if signed else with_sign_bits(books[book])
        bits = LOOKUP_BITS if signed else UNSIGNED_LOOKUP_BITS[book]
        table = build_lookup(codewords, bits, vectors=True)
        lookups[book] = (len(table), bits, max(len(c.bits) for c in codewords))
        spectral_rows.append("// Codebook %d: lookup by the next %d bits, then subtables%s." % (
            book, bits, "" if signed else " (codewords with their sign bits)"))
        spectral_rows += lookup_rows("lookup_%d" % book, table)
        spectral_rows.append("")
    # The scale factor table too (its address a constant in the scale factor loop).
    sf_codes = [Codeword(c.index, c.bits, [c.index]) for c in books["sf"]]
    sf_table = build_lookup(sf_codes, LOOKUP_BITS)
    out.append("// Scale factor code: lookup by the next %d bits (value 0 = the codeword index)."
               % LOOKUP_BITS)
    out += lookup_rows("lookup_sf", sf_table)
    out.append("")
    out += spectral_rows
    out.append("const HuffmanLookup spectral_lookup[12] = {")
    out.append("    {nullptr, 0, 0, 0},")
    for book in sorted(SPECTRAL_BOOKS):
        size, bits, longest = lookups[book]
        out.append("    {lookup_%d, %d, %d, %d}," % (book, size, bits, longest))
    out.append("};")
    out.append("const HuffmanLookup scale_factor_lookup = {lookup_sf, %d, %d, %d};" % (
        len(sf_table), LOOKUP_BITS, max(len(c.bits) for c in sf_codes)))
    out.append("")
    sf_nodes = build_scale_factor_tree(books["sf"])
    out.append("const uint16_t scale_factor_tree_nodes = %d;" % len(sf_nodes))
    out.append("const uint8_t scale_factor_tree[%d][2] = {" % len(sf_nodes))
    out += wrap(["{%d, %d}" % node for node in sf_nodes], 8)
    out.append("};")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


# --- Band tables ---------------------------------------------------------------------------


def load_band_tables(path):
    tables = {"long": {}, "short": {}}
    for fields in read_tsv(path):
        if len(fields) != 5:
            raise TableError("%s: malformed row %r" % (path, fields))
        index, rate, window, bands, offsets = fields
        offsets = [int(v) for v in offsets.split()]
        length = LONG_WINDOW_LENGTH if window == "long" else SHORT_WINDOW_LENGTH
        if window not in tables or len(offsets) != int(bands) + 1:
            raise TableError("band table %s %s: %s bands, %d offsets"
                             % (index, window, bands, len(offsets)))
        check_rising(offsets, "band table %s %s" % (index, window))
        if offsets[-1] != length:
            raise TableError("band table %s %s does not end at %d" % (index, window, length))
        tables[window][int(index)] = (int(rate), offsets)
    for window in tables:
        if sorted(tables[window]) != list(range(SAMPLE_RATE_INDICES)):
            raise TableError("%s band tables must cover indices 0..11" % window)
    return tables


def check_rising(offsets, name):
    if offsets[0] != 0 or any(b <= a for a, b in zip(offsets, offsets[1:])):
        raise TableError("%s does not start at 0 and rise" % name)


def check_ld_tables():
    for index in range(SAMPLE_RATE_INDICES):
        row = LD_ROWS.get(index)
        count = LD_BAND_COUNTS[index]
        if (row is None) != (count == 0):
            raise TableError("low-delay row and count disagree at index %d" % index)
        if row is not None:
            check_rising(row, "low-delay row %d" % index)
            if len(row) < count or row[count - 1] >= LD_WINDOW_LENGTH:
                raise TableError("low-delay row %d is too short" % index)


def emit_rows(out, prefix, rows, names):
    """Emits each distinct row once; names[i] receives the array name used for index i."""
    emitted = {}
    for index, (label, row) in enumerate(rows):
        if row is None:
            names.append("nullptr")
            continue
        key = tuple(row)
        if key not in emitted:
            name = "%s_%s" % (prefix, label)
            emitted[key] = name
            out.append("const uint16_t %s[%d] = {" % (name, len(row)))
            out += wrap([str(v) for v in row], 16)
            out.append("};")
        names.append(emitted[key])


def generate_bands(tables, source):
    out = [
        "// Generated by tools/gen_tables.py from %s (the standard's scale factor" % source,
        "// band offsets) and from the low-delay and prediction tables kept in the generator.",
        "// Do not edit: change the generator and run it again.",
        "#include \"decoder/syntax/band_tables.h\"",
        "",
        "// clang-format off",
        "namespace {",
        "",
    ]
    arrays = {}
    for window in ("long", "short"):
        rows = [(str(tables[window][i][0]), tables[window][i][1])
                for i in range(SAMPLE_RATE_INDICES)]
        arrays[window] = []
        out.append("// %s windows (%d lines): band starts, then the window length." % (
            window.capitalize(), LONG_WINDOW_LENGTH if window == "long" else SHORT_WINDOW_LENGTH))
        emit_rows(out, window + "_offsets", rows, arrays[window])
        out.append("")
    rates = [tables["long"][i][0] for i in range(SAMPLE_RATE_INDICES)]
    ld_rows = [(str(rates[i]), LD_ROWS.get(i)) for i in range(SAMPLE_RATE_INDICES)]
    arrays["ld"] = []
    out.append("// Low-delay windows (%d lines): band starts." % LD_WINDOW_LENGTH)
    emit_rows(out, "ld_offsets", ld_rows, arrays["ld"])
    out.append("")
    out.append("}  // namespace")
    out.append("")

    def counts(values):
        return ", ".join(str(v) for v in values)

    out.append("const uint8_t long_band_counts[12] = {%s};" % counts(
        len(tables["long"][i][1]) - 1 for i in range(SAMPLE_RATE_INDICES)))
    out.append("const uint16_t* const long_band_offsets[12] = {")
    out += wrap(arrays["long"], 4)
    out.append("};")
    out.append("const uint8_t short_band_counts[12] = {%s};" % counts(
        len(tables["short"][i][1]) - 1 for i in range(SAMPLE_RATE_INDICES)))
    out.append("const uint16_t* const short_band_offsets[12] = {")
    out += wrap(arrays["short"], 4)
    out.append("};")
    out.append("const uint8_t ld_band_counts[12] = {%s};" % counts(LD_BAND_COUNTS))
    out.append("const uint16_t* const ld_band_offsets[12] = {")
    out += wrap(arrays["ld"], 4)
    out.append("};")
    out.append("const uint8_t prediction_band_limit[12] = {%s};" % counts(PREDICTION_BAND_LIMIT))
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


def generate_writer_codes(books, source):
    """The codebooks in the writing direction for ossel-frame-writer: per codeword its bits,
    its length and the values it codes (unsigned codebooks: the magnitudes; scale factors:
    the difference), in the standard's index order."""
    out = [
        "// Generated by tools/gen_tables.py from %s (the standard's scale factor" % source,
        "// and spectral Huffman codebooks). Do not edit: change the generator and run it again.",
        "#include \"tools/frame-writer/codebook_tables.h\"",
        "",
        "// clang-format off",
        "namespace frame_writer {",
        "",
    ]

    def rows(name, codewords):
        ordered = sorted(codewords, key=lambda c: c.index)
        lines = ["const WriterCode %s[%d] = {" % (name, len(ordered))]
        lines += wrap(["{0x%x, %d, {%s}}" % (int(c.bits, 2), len(c.bits),
                                             ", ".join(str(v) for v in c.values))
                       for c in ordered], 3)
        lines.append("};")
        return lines

    out += rows("scale_factor_codes", books["sf"])
    for book in sorted(SPECTRAL_BOOKS):
        out.append("")
        out += rows("spectral_codes_%d" % book, books[book])
    out.append("")
    out.append("const WriterCode* const spectral_codes[12] = {")
    out.append("    nullptr, " + ", ".join("spectral_codes_%d" % b for b in sorted(SPECTRAL_BOOKS)) + ",")
    out.append("};")
    out.append("const uint16_t spectral_code_count[12] = {0, %s};" %
               ", ".join(str(len(books[b])) for b in sorted(SPECTRAL_BOOKS)))
    out.append("")
    out.append("}  // namespace frame_writer")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


# --- Driver --------------------------------------------------------------------------------


def main(argv):
    args = [a for a in argv if a != "--check"]
    check = len(args) != len(argv)
    if len(args) > 1:
        print(__doc__, file=sys.stderr)
        return 2
    tables_dir = args[0] if args else DEFAULT_TABLES_DIR
    try:
        books = load_codebooks(os.path.join(tables_dir, "huffman_codebooks.tsv"))
        check_codebooks(books)
        bands = load_band_tables(os.path.join(tables_dir, "swb_offsets.tsv"))
        check_ld_tables()
        outputs = {
            os.path.join(OUTPUT_DIR, "huffman_tables.cpp"):
                generate_huffman(books, "huffman_codebooks.tsv"),
            os.path.join(OUTPUT_DIR, "band_tables.cpp"):
                generate_bands(bands, "swb_offsets.tsv"),
            os.path.join(WRITER_DIR, "codebook_tables.cpp"):
                generate_writer_codes(books, "huffman_codebooks.tsv"),
        }
    except (OSError, TableError) as e:
        print("gen_tables: %s" % e, file=sys.stderr)
        return 1
    stale = []
    for path, text in outputs.items():
        name = os.path.relpath(path, REPO_ROOT)
        try:
            with open(path, encoding="utf-8", newline="") as f:
                current = f.read()
        except OSError:
            current = None
        if current == text:
            continue
        stale.append(name)
        if not check:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)
    if check and stale:
        print("gen_tables: out of date: %s" % ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
