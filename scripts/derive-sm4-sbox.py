#!/usr/bin/env python3
"""Derives the constants of SM4's table-free S-box and prints them as C.

Run at development time only (python3 scripts/derive-sm4-sbox.py); its
output is pasted into gm/sm4_x86.h, gm/sm4_aesni.c, gm/sm4_gfni.c and
gm/sm4_portable.c.  It reads the S-box table of GM/T 0002 from
gm/tests/test_sm4.cpp and checks every map it derives against all 256 entries.

1. The S-box is affine around an inversion in GF(2^8): a search over the 30
   irreducible polynomials f of degree 8, the circulant 8x8 bit matrices A
   and the constants C finds the one solution of S(x) = A inv_f(A x + C) + C.
2. AES-NI path: AESENCLAST computes the AES S-box SB(z) = Aaes inv_g(z) + 0x63
   (g = x^8 + x^4 + x^3 + x + 1) on every byte.  A root b of f in GF(2)[x]/g
   gives the field isomorphism T (x^i -> b^i), so inv_f = T^-1 inv_g T and
       S(x) = Mout SB(Min x + cin) + cout,
       Min = T A, cin = T C, Mout = A T^-1 Aaes^-1, cout = C + Mout 0x63.
   The rounds keep their words mapped through Min ("the Min domain"): the
   next round's AESENCLAST input is Min applied to L(S(.)) of this round,
   which is linear in the AESENCLAST output a.  Byte d of L(b) for a byte b
   at position 0 is a linear map G_d(b), and L commutes with byte rotations,
   so
       Min L(Mout a + cout) = sum_d rot_8d(H_d a) + k,  H_d = Min G_d Mout,
   each H_d applied to every byte by two 16-entry nibble tables (PSHUFB).
3. GFNI path: GF2P8AFFINEINVQB is an affine map after the inversion modulo g
   on every byte, so with Mg = A T^-1 the round output is
       Min L(S(.)) = sum_d rot_8d(Hg_d inv_g(u)) + kg,  Hg_d = Min G_d Mg,
   one instruction per Hg_d; the maps into and out of the domain are the
   AES-NI path's nibble tables of Min and Min^-1.
4. Portable path: the same inversion in the tower field GF(((2^2)^2)^2)
   (W^2 = W + 1, Z^2 = Z + W, Y^2 = Y + lambda), computed on bit planes.
   A root of f there gives T2, and S(x) = A T2^-1 inv_t(T2 A x + T2 C) + C.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def read_sbox():
    with open(os.path.join(ROOT, "gm/tests/test_sm4.cpp")) as f:
        src = f.read()
    body = re.search(r"kSm4Sbox\[256\] = \{(.*?)\};", src, re.S).group(1)
    s = [int(v, 16) for v in re.findall(r"0x([0-9a-fA-F]{2})", body)]
    assert len(s) == 256
    return s


# ---- GF(2) linear algebra on bytes: a matrix is 8 row masks, out bit i =
# parity(row[i] & x).

def parity(x):
    return bin(x).count("1") & 1


def apply(rows, x):
    return sum(parity(rows[i] & x) << i for i in range(8))


def from_map(fn):
    """Rows of the linear map fn (given on all bytes)."""
    cols = [fn(1 << j) for j in range(8)]
    return [sum(((cols[j] >> i) & 1) << j for j in range(8)) for i in range(8)]


def compose(a, b):
    """a after b."""
    return from_map(lambda x: apply(a, apply(b, x)))


def inverse(rows):
    table = {apply(rows, x): x for x in range(256)}
    assert len(table) == 256, "singular"
    return from_map(lambda y: table[y])


def rol8(v, k):
    return ((v << k) | (v >> (8 - k))) & 0xFF


# ---- GF(2^8) in a polynomial basis

def pmul(a, b, poly):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= poly
    return r


def irreducible(poly):
    for d in range(2, 1 << 5):
        a = poly
        while a.bit_length() >= d.bit_length():
            a ^= d << (a.bit_length() - d.bit_length())
        if a == 0:
            return False
    return True


def inv_table(mul):
    inv = [0] * 256
    for a in range(1, 256):
        inv[a] = next(b for b in range(1, 256) if mul(a, b) == 1)
    return inv


def find_structure(sbox):
    found = []
    for poly in (p for p in range(0x100, 0x200) if irreducible(p)):
        inv = inv_table(lambda a, b: pmul(a, b, poly))
        for r in range(256):
            rows = [rol8(r, i) for i in range(8)]
            amap = [apply(rows, x) for x in range(256)]
            for c in range(256):
                if all(amap[inv[amap[x] ^ c]] ^ c == sbox[x] for x in range(256)):
                    found.append((poly, rows, c))
    assert len(found) == 1, found
    return found[0]


def root_isomorphism(poly, mul):
    """Rows of T with T(x^i) = b^i for the first root b of poly under mul."""
    def power(b, e):
        r = 1
        for _ in range(e):
            r = mul(r, b)
        return r

    for b in range(2, 256):
        acc = 0
        for i in range(9):
            if (poly >> i) & 1:
                acc ^= power(b, i)
        if acc == 0:
            powers = [power(b, i) for i in range(8)]
            return from_map(lambda x: _combine(powers, x))
    raise AssertionError("no root")


def _combine(powers, x):
    r = 0
    for i in range(8):
        if (x >> i) & 1:
            r ^= powers[i]
    return r


# ---- the tower field: a byte is (a << 4) | b for a Y + b, a nibble is
# (A << 2) | B for A Z + B, two bits (h << 1) | l for h W + l.

def extension_mul(sub_mul, bits, nu):
    """Multiplication in the degree-2 extension of the field of sub_mul
    (elements of `bits` bits each) by X^2 = X + nu: (aX + b)(cX + d) =
    (ac + ad + bc)X + (nu ac + bd)."""
    mask = (1 << bits) - 1

    def mul(x, y):
        a, b, c, d = x >> bits, x & mask, y >> bits, y & mask
        ac = sub_mul(a, c)
        hi = ac ^ sub_mul(a, d) ^ sub_mul(b, c)
        lo = sub_mul(ac, nu) ^ sub_mul(b, d)
        return (hi << bits) | lo
    return mul


gf4_mul = extension_mul(lambda x, y: x & y, 1, 1)  # W^2 = W + 1
MU = 2  # W
gf16_mul = extension_mul(gf4_mul, 2, MU)


def tower_mul(lam):
    return extension_mul(gf16_mul, 4, lam)


def is_field(mul):
    return all(any(mul(a, b) == 1 for b in range(1, 256)) for a in range(1, 256))


# ---- printing

def c_bytes(vals):
    return ", ".join("0x%02x" % v for v in vals)


def nibble_tables(rows, const=0):
    lo = [apply(rows, n) ^ const for n in range(16)]
    hi = [apply(rows, n << 4) for n in range(16)]
    return lo, hi


def main():
    sbox = read_sbox()
    poly, a_rows, c = find_structure(sbox)
    inv_f = inv_table(lambda x, y: pmul(x, y, poly))
    print("/* S(x) = A inv(A x + 0x%02x) + 0x%02x in GF(2)[x]/0x%03x, A rows %s */"
          % (c, c, poly, c_bytes(a_rows)))

    # AES-NI path
    g = 0x11B
    aes_mul = lambda x, y: pmul(x, y, g)
    inv_g = inv_table(aes_mul)
    a_aes = [rol8(0xF1, i) for i in range(8)]  # b_i + b_i+4 + b_i+5 + b_i+6 + b_i+7
    sb = [apply(a_aes, inv_g[z]) ^ 0x63 for z in range(256)]
    t = root_isomorphism(poly, aes_mul)
    t_inv = inverse(t)
    for x in range(256):
        for y in range(0, 256, 17):
            assert apply(t, pmul(x, y, poly)) == aes_mul(apply(t, x), apply(t, y))
    m_in = compose(t, a_rows)
    c_in = apply(t, c)
    m_out = compose(compose(a_rows, t_inv), inverse(a_aes))
    c_out = c ^ apply(m_out, 0x63)
    for x in range(256):
        assert apply(m_out, sb[apply(m_in, x) ^ c_in]) ^ c_out == sbox[x]

    def l_word(w):
        rol = lambda v, k: ((v << k) | (v >> (32 - k))) & 0xFFFFFFFF
        return w ^ rol(w, 2) ^ rol(w, 10) ^ rol(w, 18) ^ rol(w, 24)

    g_d = [from_map(lambda b, d=d: (l_word(b) >> (8 * d)) & 0xFF) for d in range(4)]

    def round_maps(m_after, c_after, step):
        """Hd = Min G_d m_after and k for S = m_after step(Min x + cin) + c_after,
        checked on a few words: Min L(S(s)) = sum_d rot_8d(Hd step(u)) + k."""
        h = [compose(compose(m_in, g_d[d]), m_after) for d in range(4)]
        k = 0
        for d in range(4):
            k ^= apply(g_d[d], c_after)
        k = apply(m_in, k)
        for s in (0x01234567, 0x89ABCDEF, 0xFFFFFFFF, 0, 0xD3D3D3D3):
            sbytes = [(s >> (8 * j)) & 0xFF for j in range(4)]
            want_w = l_word(sum(sbox[v] << (8 * j) for j, v in enumerate(sbytes)))
            want = sum(apply(m_in, (want_w >> (8 * j)) & 0xFF) << (8 * j) for j in range(4))
            a = [step(apply(m_in, v) ^ c_in) for v in sbytes]
            got = k * 0x01010101
            for j in range(4):
                for d in range(4):
                    got ^= apply(h[d], a[j]) << (8 * ((j + d) % 4))
            assert got == want, (hex(got), hex(want))
        return h, k

    h_d, k_h = round_maps(m_out, c_out, lambda u: sb[u])

    print("/* x86 domain (Min, Min^-1) and AES-NI path */")
    print("cin 0x%02x" % c_in)
    for name, rows, const in (("min", m_in, 0), ("min_inv", inverse(m_in), 0),
                              ("mout", m_out, c_out)):
        lo, hi = nibble_tables(rows, const)
        print("%s_lo {%s}" % (name, c_bytes(lo)))
        print("%s_hi {%s}" % (name, c_bytes(hi)))
    assert h_d[1] == h_d[2]
    for d in (0, 1, 3):
        lo, hi = nibble_tables(h_d[d], k_h if d == 0 else 0)
        print("h%d_lo {%s}" % (d, c_bytes(lo)))
        print("h%d_hi {%s}" % (d, c_bytes(hi)))

    # GFNI path: GF2P8AFFINEINVQB computes M inv_g(u) + c on every byte, so
    # the round needs no AESENCLAST: with Mg = A T^-1, S(x) = Mg inv_g(Min x + cin) + C
    # and Min L(S(.)) = sum_d rot_8d(Hg_d inv_g(u)) + kg, Hg_d = Min G_d Mg.
    m_g = compose(a_rows, t_inv)
    for x in range(256):
        assert apply(m_g, inv_g[apply(m_in, x) ^ c_in]) ^ c == sbox[x]
    hg_d, kg_h = round_maps(m_g, c, lambda u: inv_g[u])

    def qword(rows):
        # GF2P8AFFINEQB takes row i (output bit i) from byte 7 - i
        return sum(rows[i] << (8 * (7 - i)) for i in range(8))

    print("/* GFNI path */")
    assert hg_d[1] == hg_d[2]
    for name, rows in (("mg", m_g), ("hg0", hg_d[0]), ("hg1", hg_d[1]), ("hg3", hg_d[3])):
        print("%s 0x%016x" % (name, qword(rows)))
    print("kg 0x%02x" % kg_h)

    # Portable path
    lam = next(l for l in range(16) if is_field(tower_mul(l)))
    t_mul = tower_mul(lam)
    inv_t = inv_table(t_mul)
    t2 = root_isomorphism(poly, t_mul)
    for x in range(256):
        for y in range(0, 256, 17):
            assert apply(t2, pmul(x, y, poly)) == t_mul(apply(t2, x), apply(t2, y))
    p_in = compose(t2, a_rows)
    p_cin = apply(t2, c)
    p_out = compose(a_rows, inverse(t2))
    for x in range(256):
        assert apply(p_out, inv_t[apply(p_in, x) ^ p_cin]) ^ c == sbox[x]
    print("/* portable path */")
    print("lambda 0x%x" % lam)
    print("in rows {%s} const 0x%02x" % (c_bytes(p_in), p_cin))
    print("out rows {%s} const 0x%02x" % (c_bytes(p_out), c))
    return 0


if __name__ == "__main__":
    sys.exit(main())
