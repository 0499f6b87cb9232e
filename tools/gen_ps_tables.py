#!/usr/bin/env python3
"""Generates the parametric stereo tables of the decoder from the checked table data.

Usage: python3 tools/gen_ps_tables.py [TABLES_DIR] [--check]

TABLES_DIR holds the ps_*.tsv files (default: ../shared/tables/sbr-ps relative to the
repository root). Writes decoder/sbr/ps_tables.h and decoder/sbr/ps_tables.cpp; with --check,
writes nothing and exits 1 when either differs from what would be generated.

Checked before anything is written: every Huffman table is prefix-free and complete (Kraft
sum 1) with 2*LAV+1 entries (8 for the phase tables), every hybrid bank's filters sum to a
pure 6-slot delay, every hybrid band is listed once per mode, the band maps cover each target
once with weights summing to 1, and the all-pass coefficients are exp(-d/7).
"""

import math
import os
import sys
from fractions import Fraction

from tsv_table import read_tsv

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TABLES_DIR = os.path.join(REPO_ROOT, "..", "shared", "tables", "sbr-ps")
OUTPUT_DIR = os.path.join(REPO_ROOT, "decoder", "sbr")

# Huffman tables: (C name, file, offset subtracted from the index to give the coded value).
HUFFMAN_TABLES = [
    ("iid_df_default", "ps_huff_iid_df_default.tsv", 14),
    ("iid_dt_default", "ps_huff_iid_dt_default.tsv", 14),
    ("iid_df_fine", "ps_huff_iid_df_fine.tsv", 30),
    ("iid_dt_fine", "ps_huff_iid_dt_fine.tsv", 30),
    ("icc_df", "ps_huff_icc_df.tsv", 7),
    ("icc_dt", "ps_huff_icc_dt.tsv", 7),
    ("ipd_df", "ps_huff_ipd_df.tsv", 0),
    ("ipd_dt", "ps_huff_ipd_dt.tsv", 0),
    ("opd_df", "ps_huff_opd_df.tsv", 0),
    ("opd_dt", "ps_huff_opd_dt.tsv", 0),
]

# Hybrid banks: prototype name in the data, bands Q, and the C name.
HYBRID_BANKS = [("g20_q8", 8), ("g20_q2", 2), ("g34_q12", 12), ("g34_q8", 8), ("g34_q4", 4)]
HYBRID_TAPS = 13


class TableError(Exception):
    pass



def c_float(v):
    s = "%.9g" % v
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


def fmt_list(values, per_line=8, indent="    "):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append(indent + ", ".join(values[i:i + per_line]) + ",")
    return "\n".join(lines)


# --- Huffman ---------------------------------------------------------------------------------


def build_huffman(name, path, offset):
    rows = read_tsv(path)
    codes = []
    for r in rows:
        bits = r["codeword_bits"]
        if len(bits) != int(r["length"]) or set(bits) - {"0", "1"}:
            raise TableError("%s: bad codeword %r" % (path, bits))
        if int(r["codeword_hex"], 16) != int(bits, 2):
            raise TableError("%s: codeword forms differ at index %s" % (path, r["index"]))
        if int(r["value"]) != int(r["index"]) - offset:
            raise TableError("%s: value is not index - %d at %s" % (path, offset, r["index"]))
        codes.append((int(r["index"]), bits))
    expected = 8 if offset == 0 else 2 * offset + 1
    if len(codes) != expected or sorted(i for i, _ in codes) != list(range(expected)):
        raise TableError("%s: %d entries, expected %d" % (path, len(codes), expected))
    if sum(Fraction(1, 2 ** len(b)) for _, b in codes) != 1:
        raise TableError("%s: Kraft sum is not 1" % path)
    # Tree of nodes: entry >= 0 is the next node, entry < 0 the leaf -(index + 1).
    nodes = [[None, None]]
    for index, bits in codes:
        node = 0
        for depth, bit in enumerate(bits):
            b = int(bit)
            last = depth == len(bits) - 1
            entry = nodes[node][b]
            if last:
                if entry is not None:
                    raise TableError("%s: codeword of index %d is a prefix" % (path, index))
                nodes[node][b] = -(index + 1)
            else:
                if entry is None:
                    nodes.append([None, None])
                    entry = len(nodes) - 1
                    nodes[node][b] = entry
                elif entry < 0:
                    raise TableError("%s: a codeword is a prefix of index %d" % (path, index))
                node = entry
    for n in nodes:
        if None in n:
            raise TableError("%s: incomplete code" % path)
    max_len = max(len(b) for _, b in codes)
    return nodes, max_len


# --- Hybrid filters --------------------------------------------------------------------------


def load_hybrid(tables):
    rows = read_tsv(os.path.join(tables, "ps_hybrid_filters.tsv"))
    banks = {}
    for r in rows:
        banks.setdefault(r["prototype"], {}).setdefault(int(r["q"]), {})[int(r["n"])] = (
            float(r["re"]), float(r["im"]))
    out = {}
    for name, q_count in HYBRID_BANKS:
        bank = banks.get(name)
        if bank is None or sorted(bank) != list(range(q_count)):
            raise TableError("hybrid bank %s: expected %d filters" % (name, q_count))
        filters = []
        for q in range(q_count):
            taps = bank[q]
            if sorted(taps) != list(range(HYBRID_TAPS)):
                raise TableError("hybrid bank %s q %d: expected 13 taps" % (name, q))
            filters.append([taps[n] for n in range(HYBRID_TAPS)])
        for n in range(HYBRID_TAPS):
            re = sum(f[n][0] for f in filters)
            im = sum(f[n][1] for f in filters)
            want = 1.0 if n == 6 else 0.0
            if abs(re - want) > 1e-9 or abs(im) > 1e-9:
                raise TableError("hybrid bank %s does not sum to a 6-slot delay" % name)
        out[name] = filters
    return out


def load_layout(tables):
    rows = read_tsv(os.path.join(tables, "ps_hybrid_band_layout.tsv"))
    layout = {20: [], 34: []}
    for r in rows:
        mode = int(r["mode"])
        k = int(r["k"])
        if k != len(layout[mode]):
            raise TableError("hybrid layout: band %d of mode %d out of order" % (k, mode))
        outputs = r["outputs_summed"].split(" ")[0].split("+")
        mask = 0
        for o in outputs:
            if not o.startswith("q"):
                raise TableError("hybrid layout: bad output %r" % o)
            mask |= 1 << int(o[1:])
        layout[mode].append((int(r["qmf_band"]), r["filter"], mask))
    # Every filter output of a split QMF band appears exactly once.
    for mode, bands in layout.items():
        seen = {}
        for qmf, filt, mask in bands:
            prev = seen.get((qmf, filt), 0)
            if prev & mask:
                raise TableError("hybrid layout: an output of band %d is used twice" % qmf)
            seen[(qmf, filt)] = prev | mask
        for (qmf, filt), mask in seen.items():
            q_count = dict(HYBRID_BANKS)[filt]
            if mask != (1 << q_count) - 1:
                raise TableError("hybrid layout: outputs of band %d missing" % qmf)
    if len(layout[20]) != 10 or len(layout[34]) != 32:
        raise TableError("hybrid layout: expected 10 and 32 hybrid bands")
    return layout


# --- Everything else -------------------------------------------------------------------------


def load_simple(tables):
    t = {}
    t["k_to_i_20"] = [int(r["i"]) for r in read_tsv(os.path.join(tables, "ps_k_to_i_20.tsv"))]
    t["k_to_i_34"] = [int(r["i"]) for r in read_tsv(os.path.join(tables, "ps_k_to_i_34.tsv"))]
    if len(t["k_to_i_20"]) != 71 or len(t["k_to_i_34"]) != 91:
        raise TableError("k_to_i tables: expected 71 and 91 bands")
    if set(t["k_to_i_20"]) != set(range(20)) or set(t["k_to_i_34"]) != set(range(34)):
        raise TableError("k_to_i tables: every parameter band must be reached")

    rows = read_tsv(os.path.join(tables, "ps_iid_dequant_default.tsv"))
    t["iid_default"] = [float(r["c_linear"]) for r in rows]
    rows = read_tsv(os.path.join(tables, "ps_iid_dequant_fine.tsv"))
    t["iid_fine"] = [float(r["c_linear"]) for r in rows]
    if len(t["iid_default"]) != 15 or len(t["iid_fine"]) != 31:
        raise TableError("IID grids: expected 15 and 31 levels")
    rows = read_tsv(os.path.join(tables, "ps_icc_dequant.tsv"))
    t["icc_rho"] = [float(r["rho"]) for r in rows]
    t["icc_acos"] = [float(r["acos_rho"]) for r in rows]
    rows = read_tsv(os.path.join(tables, "ps_ipd_opd_dequant.tsv"))
    t["phase"] = [(float(r["cos"]), float(r["sin"])) for r in rows]

    rows = read_tsv(os.path.join(tables, "ps_modes.tsv"))
    t["modes"] = [(int(r["nr_par_bands"]), int(r["iid_quant_fine"]), int(r["nr_ipdopd_bands"]),
                   1 if r["icc_mixing"] == "R_B" else 0) for r in rows]
    if [m for m, in [(r["mode"],) for r in rows]] != [str(i) for i in range(6)]:
        raise TableError("ps_modes: expected modes 0..5")
    rows = read_tsv(os.path.join(tables, "ps_num_env.tsv"))
    num_env = [[0] * 4, [0] * 4]
    for r in rows:
        num_env[int(r["frame_class"])][int(r["num_env_idx"])] = int(r["num_env"])
    t["num_env"] = num_env

    for size in (20, 34):
        rows = read_tsv(os.path.join(tables, "ps_phi_fract_%d.tsv" % size))
        t["phi_%d" % size] = [(float(r["re"]), float(r["im"])) for r in rows]
        t["f_center_%d" % size] = [float(r["f_center"]) for r in rows]
        rows = read_tsv(os.path.join(tables, "ps_q_fract_allpass_%d.tsv" % size))
        q = [[None] * 3 for _ in range(len(t["phi_%d" % size]))]
        for r in rows:
            q[int(r["k"])][int(r["m"])] = (float(r["re"]), float(r["im"]))
        if any(None in row for row in q):
            raise TableError("q_fract_allpass_%d: missing entries" % size)
        t["q_fract_%d" % size] = q

    rows = read_tsv(os.path.join(tables, "ps_allpass_links.tsv"))
    t["links"] = [(int(r["d"]), float(r["a"])) for r in rows]
    for d, a in t["links"]:
        if abs(a - math.exp(-d / 7.0)) > 1e-9:
            raise TableError("all-pass link with d=%d: a is not exp(-d/7)" % d)

    rows = read_tsv(os.path.join(tables, "ps_decorrelation_constants.tsv"))
    t["constants"] = {r["name"]: (r["value_20"], r["value_34"]) for r in rows}
    c = t["constants"]
    for size, col in ((20, 0), (34, 1)):
        if int(c["nr_allpass_bands"][col]) != len(t["phi_%d" % size]):
            raise TableError("phi_fract_%d: one entry per all-pass band expected" % size)

    rows = read_tsv(os.path.join(tables, "ps_par_band_maps.tsv"))
    maps = {}
    for r in rows:
        maps.setdefault(r["map"], {}).setdefault(int(r["target"]), []).append(
            (int(r["source"]), Fraction(r["weight"]).limit_denominator(12)))
    sizes = {"10_to_20": 20, "34_to_20": 20, "10_to_34": 34, "20_to_34": 34}
    t["maps"] = {}
    for name, n in sizes.items():
        m = maps.get(name)
        if m is None or sorted(m) != list(range(n)):
            raise TableError("band map %s: every target once" % name)
        entries = []
        for target in range(n):
            terms = m[target]
            if sum(w for _, w in terms) != 1:
                raise TableError("band map %s: weights of target %d" % (name, target))
            if len(terms) > 4:
                raise TableError("band map %s: more than 4 sources" % name)
            den = 1
            for _, w in terms:
                den = den * w.denominator // math.gcd(den, w.denominator)
            entries.append((terms, den))
        t["maps"][name] = entries
    return t


# --- Output ----------------------------------------------------------------------------------

HEADER = """\
// Generated by tools/gen_ps_tables.py from ../shared/tables/sbr-ps/ps_*.tsv (the parametric
// stereo Huffman tables, quantisation grids, hybrid filters and band layout, band maps and
// decorrelator constants). Do not edit: change the generator and run it again.
"""


def generate(tables):
    huff = [(name, *build_huffman(name, os.path.join(tables, f), off), off)
            for name, f, off in HUFFMAN_TABLES]
    hybrid = load_hybrid(tables)
    layout = load_layout(tables)
    t = load_simple(tables)
    c = t["constants"]

    h = [HEADER, "#pragma once", "", "#include <cstdint>", ""]
    h.append("// A Huffman table as a binary tree: nodes[n][bit] >= 0 is the next node, < 0 the")
    h.append("// leaf -(index + 1); the coded value is index - offset.")
    h.append("struct PsHuffman {")
    h.append("    const int16_t (*nodes)[2];")
    h.append("    int16_t offset;")
    h.append("    uint8_t max_length;  // longest codeword, bits")
    h.append("};")
    h.append("")
    for name, nodes, max_len, off in huff:
        h.append("extern const PsHuffman ps_huff_%s;" % name)
    h.append("")
    h.append("// Linear IID amplitude ratio c = 10^(dB/20) by index + 7 (default) or + 15 (fine).")
    h.append("extern const float ps_iid_default[15];")
    h.append("extern const float ps_iid_fine[31];")
    h.append("// ICC: rho and acos(rho) by index 0..7.")
    h.append("extern const float ps_icc_rho[8];")
    h.append("extern const float ps_icc_acos[8];")
    h.append("// IPD/OPD phase index*pi/4 as cos, sin.")
    h.append("extern const float ps_phase_cos_sin[8][2];")
    h.append("")
    h.append("// Per iid_mode / icc_mode 0..5.")
    h.append("struct PsMode {")
    h.append("    uint8_t nr_par_bands;     // 10, 20 or 34 parameter bands")
    h.append("    uint8_t iid_fine;         // 31-level IID grid")
    h.append("    uint8_t nr_ipdopd_bands;  // IPD/OPD bands")
    h.append("    uint8_t mixing_b;         // icc_mode selects the second mixing procedure")
    h.append("};")
    h.append("extern const PsMode ps_modes[6];")
    h.append("// Envelopes per frame by frame_class and num_env_idx.")
    h.append("extern const uint8_t ps_num_env[2][4];")
    h.append("")
    h.append("// Hybrid analysis: 13-tap filters in convolution form, y_q(t) = sum_n g[q][n] x(t-n).")
    h.append("constexpr int PS_HYBRID_TAPS = %d;" % HYBRID_TAPS)
    for name, q_count in HYBRID_BANKS:
        h.append("extern const float ps_hybrid_%s[%d][%d][2];" % (name, q_count, HYBRID_TAPS))
    h.append("")
    h.append("// How hybrid band k is formed: the QMF band it splits, the bank (0 g20_q8, 1 g20_q2,")
    h.append("// 2 g34_q12, 3 g34_q8, 4 g34_q4) and the mask of the bank's outputs summed into it.")
    h.append("struct PsHybridBand {")
    h.append("    uint8_t qmf_band;")
    h.append("    uint8_t bank;")
    h.append("    uint16_t outputs;")
    h.append("};")
    h.append("constexpr int PS_HYBRID_BANDS_20 = %d;" % len(layout[20]))
    h.append("constexpr int PS_HYBRID_BANDS_34 = %d;" % len(layout[34]))
    h.append("extern const PsHybridBand ps_hybrid_layout_20[%d];" % len(layout[20]))
    h.append("extern const PsHybridBand ps_hybrid_layout_34[%d];" % len(layout[34]))
    h.append("")
    h.append("// Band k (hybrid bands, then QMF bands) to parameter band i.")
    h.append("extern const uint8_t ps_k_to_i_20[71];")
    h.append("extern const uint8_t ps_k_to_i_34[91];")
    h.append("")
    h.append("// Parameter band re-mapping: target = (sum of weight[j] * source[index[j]]) / divisor,")
    h.append("// integer weights, up to four sources per target.")
    h.append("struct PsBandMap {")
    h.append("    uint8_t count;")
    h.append("    uint8_t divisor;")
    h.append("    uint8_t index[4];")
    h.append("    uint8_t weight[4];")
    h.append("};")
    for name, entries in t["maps"].items():
        h.append("extern const PsBandMap ps_map_%s[%d];" % (name, len(entries)))
    h.append("")
    h.append("// Decorrelator: fractional delays of the all-pass bands (exp(-j pi q f_center(k))),")
    h.append("// the sign of each all-pass band's centre frequency, and the link delays and")
    h.append("// coefficients.")
    h.append("extern const float ps_phi_fract_20[%d][2];" % len(t["phi_20"]))
    h.append("extern const float ps_phi_fract_34[%d][2];" % len(t["phi_34"]))
    h.append("extern const float ps_q_fract_allpass_20[%d][3][2];" % len(t["phi_20"]))
    h.append("extern const float ps_q_fract_allpass_34[%d][3][2];" % len(t["phi_34"]))
    h.append("extern const uint8_t ps_negative_frequency_20[%d];" % len(t["phi_20"]))
    h.append("extern const uint8_t ps_negative_frequency_34[%d];" % len(t["phi_34"]))
    h.append("constexpr int PS_ALLPASS_LINKS = %d;" % len(t["links"]))
    h.append("extern const uint8_t ps_allpass_delay[%d];" % len(t["links"]))
    h.append("extern const float ps_allpass_coefficient[%d];" % len(t["links"]))
    h.append("")

    def const_int(name, key):
        h.append("constexpr int %s_20 = %d;" % (name, int(float(c[key][0]))))
        h.append("constexpr int %s_34 = %d;" % (name, int(float(c[key][1]))))

    h.append("// Decorrelator constants of the 20- and 34-band configurations.")
    const_int("PS_NR_BANDS", "nr_bands")
    const_int("PS_NR_PAR_BANDS", "nr_par_bands")
    const_int("PS_NR_ALLPASS_BANDS", "nr_allpass_bands")
    const_int("PS_SHORT_DELAY_BAND", "short_delay_band")
    const_int("PS_DECAY_CUTOFF", "decay_cutoff")
    for key, cname in (("long_delay", "PS_LONG_DELAY"), ("short_delay", "PS_SHORT_DELAY"),
                       ("allpass_pre_delay", "PS_ALLPASS_PRE_DELAY")):
        if c[key][0] != c[key][1]:
            raise TableError("%s differs between configurations" % key)
        h.append("constexpr int %s = %d;" % (cname, int(float(c[key][0]))))
    for key, cname in (("alpha_peak_decay", "PS_PEAK_DECAY"), ("a_smooth", "PS_SMOOTH"),
                       ("gamma_transient", "PS_TRANSIENT_IMPACT"),
                       ("decay_slope", "PS_DECAY_SLOPE")):
        if c[key][0] != c[key][1]:
            raise TableError("%s differs between configurations" % key)
        h.append("constexpr float %s = %s;" % (cname, c_float(float(c[key][0]))))
    h.append("")

    s = [HEADER, '#include "decoder/sbr/ps_tables.h"', "", "// clang-format off", ""]
    for name, nodes, max_len, off in huff:
        s.append("static const int16_t %s_nodes[%d][2] = {" % (name, len(nodes)))
        s.append(fmt_list(["{%d, %d}" % (a, b) for a, b in nodes], 8))
        s.append("};")
        s.append("const PsHuffman ps_huff_%s = {%s_nodes, %d, %d};" % (name, name, off, max_len))
        s.append("")

    def flist(name, values, per=6):
        s.append("const float %s[%d] = {" % (name, len(values)))
        s.append(fmt_list([c_float(v) for v in values], per))
        s.append("};")

    def clist(name, values, per=4):
        s.append("const float %s[%d][2] = {" % (name, len(values)))
        s.append(fmt_list(["{%s, %s}" % (c_float(a), c_float(b)) for a, b in values], per))
        s.append("};")

    flist("ps_iid_default", t["iid_default"])
    flist("ps_iid_fine", t["iid_fine"])
    flist("ps_icc_rho", t["icc_rho"])
    flist("ps_icc_acos", t["icc_acos"])
    clist("ps_phase_cos_sin", t["phase"])
    s.append("")
    s.append("const PsMode ps_modes[6] = {")
    s.append(fmt_list(["{%d, %d, %d, %d}" % m for m in t["modes"]], 3))
    s.append("};")
    s.append("const uint8_t ps_num_env[2][4] = {")
    s.append(fmt_list(["{%s}" % ", ".join(str(v) for v in row) for row in t["num_env"]], 2))
    s.append("};")
    s.append("")
    for name, q_count in HYBRID_BANKS:
        s.append("const float ps_hybrid_%s[%d][%d][2] = {" % (name, q_count, HYBRID_TAPS))
        for f in hybrid[name]:
            s.append("    {")
            s.append(fmt_list(["{%s, %s}" % (c_float(a), c_float(b)) for a, b in f], 4,
                              "        "))
            s.append("    },")
        s.append("};")
    s.append("")
    bank_index = {name: i for i, (name, _) in enumerate(HYBRID_BANKS)}
    for mode in (20, 34):
        s.append("const PsHybridBand ps_hybrid_layout_%d[%d] = {" % (mode, len(layout[mode])))
        s.append(fmt_list(["{%d, %d, 0x%x}" % (q, bank_index[f], m) for q, f, m in layout[mode]],
                          4))
        s.append("};")
    s.append("")
    for size in (20, 34):
        vals = t["k_to_i_%d" % size]
        s.append("const uint8_t ps_k_to_i_%d[%d] = {" % (size, len(vals)))
        s.append(fmt_list([str(v) for v in vals], 16))
        s.append("};")
    s.append("")
    for name, entries in t["maps"].items():
        s.append("const PsBandMap ps_map_%s[%d] = {" % (name, len(entries)))
        items = []
        for terms, den in entries:
            idx = [str(src) for src, _ in terms] + ["0"] * (4 - len(terms))
            wts = [str(int(w * den)) for _, w in terms] + ["0"] * (4 - len(terms))
            items.append("{%d, %d, {%s}, {%s}}" % (len(terms), den, ", ".join(idx),
                                                  ", ".join(wts)))
        s.append(fmt_list(items, 2))
        s.append("};")
    s.append("")
    for size in (20, 34):
        clist("ps_phi_fract_%d" % size, t["phi_%d" % size])
        q = t["q_fract_%d" % size]
        s.append("const float ps_q_fract_allpass_%d[%d][3][2] = {" % (size, len(q)))
        s.append(fmt_list(["{%s}" % ", ".join("{%s, %s}" % (c_float(a), c_float(b))
                                              for a, b in row) for row in q], 1))
        s.append("};")
        neg = [1 if f < 0 else 0 for f in t["f_center_%d" % size]]
        s.append("const uint8_t ps_negative_frequency_%d[%d] = {" % (size, len(neg)))
        s.append(fmt_list([str(v) for v in neg], 16))
        s.append("};")
    s.append("const uint8_t ps_allpass_delay[%d] = {%s};" % (
        len(t["links"]), ", ".join(str(d) for d, _ in t["links"])))
    s.append("const float ps_allpass_coefficient[%d] = {%s};" % (
        len(t["links"]), ", ".join(c_float(a) for _, a in t["links"])))
    s.append("")
    return "\n".join(h), "\n".join(s)


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    tables = args[0] if args else DEFAULT_TABLES_DIR
    try:
        header, source = generate(tables)
    except (TableError, OSError, KeyError, ValueError) as e:
        print("gen_ps_tables: %s" % e, file=sys.stderr)
        return 2
    outputs = {os.path.join(OUTPUT_DIR, "ps_tables.h"): header,
               os.path.join(OUTPUT_DIR, "ps_tables.cpp"): source}
    if check:
        stale = []
        for path, text in outputs.items():
            try:
                with open(path, encoding="utf-8") as f:
                    if f.read() != text:
                        stale.append(path)
            except OSError:
                stale.append(path)
        for path in stale:
            print("gen_ps_tables: %s is out of date" % path, file=sys.stderr)
        return 1 if stale else 0
    os.makedirs(OUTPUT_DIR, exist_ok=True)
    for path, text in outputs.items():
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
