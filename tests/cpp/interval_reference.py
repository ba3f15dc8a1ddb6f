"""A plain reference of the flux interval analysis, written for the tests from the published
rules: every cosine taken interval by interval, lists kept as lists. The C++ tests hand it their
cases on standard input and compare its answers bit for bit (floats are printed in hex).

Input, one case a line:
  fit X...                         -> period coherence centroids(7) then "slot mean half" lines
  measured L P...                  -> the measured cell length
  align T | A... | B...            -> the matches
  same L T F | A... | B...         -> 1 or 0
  reconstruct L START T | R0... | R1... -> positions | outliers | harmonics | multiple-sum cell
Each answer ends with a line "end".
"""

import math
import sys

UNIT = 33.50139928493195
LOWER = 2010.0839570959172
UPPER = 9380.391799780948
COARSE = 33.50139928493195
FINE_HALF = 67.0027985698639
FINE = 1.3400559713972782
OUTLIER = 268.0111942794556
TWO_PI = 2.0 * math.pi
NAN = float("nan")
BIG = sys.float_info.max


def round_half_away(v):
    f = math.floor(v)
    if v >= 0:
        return f + 1 if v - f >= 0.5 else f
    c = math.ceil(v)
    return c - 1 if c - v >= 0.5 else c


def score(xs, c):
    total = 0.0
    for x in xs:
        total += math.cos(TWO_PI * float(x) / c)
    return total


def candidates(start, stop, step):
    c = start
    while c <= stop:
        yield c
        c += step


def best_of(xs, cands):
    best = None
    for c in cands:
        s = score(xs, c)
        if best is None or s > best[1]:
            best = (c, s)
    return best


def search(xs):
    if not xs:
        return LOWER, 0.0
    coarse = best_of(xs, candidates(LOWER, UPPER, COARSE))
    lo = max(coarse[0] - FINE_HALF, LOWER)
    hi = min(coarse[0] + FINE_HALF, UPPER)
    period, s = best_of(xs, candidates(lo, hi, FINE))
    # The half-cell trap: a population on multiples of c scores as high at c/2.
    while 2.0 * period <= UPPER:
        d = score(xs, 2.0 * period)
        if not (d >= s or abs(d - s) < 1e-9 * abs(s)):
            break
        period, s = 2.0 * period, d
    return period, s


def class_of(centroids, v):
    best, best_d = 0, math.inf
    for k in range(1, 7):
        d = abs(v - centroids[k])
        if d < best_d:
            best, best_d = k, d
    return best


def fit(xs):
    period, s = search(xs)
    coherence = s / max(len(xs), 1)
    buckets = {k: [] for k in range(1, 7)}
    for x in xs:
        k = int(round_half_away(float(x) / period))
        if 1 <= k <= 6:
            buckets[k].append(x)
    centroids = [0.0]
    for k in range(1, 7):
        b = sorted(buckets[k])
        centroids.append(float(b[len(b) // 2]) if b else k * period)
    lists = {}
    for i in range(1, len(xs) - 1):
        p, c, n = (class_of(centroids, float(xs[j])) for j in (i - 1, i, i + 1))
        if p and c and n:
            lists.setdefault(2 * (p * 49 + c * 7 + n) + i % 2, []).append(xs[i])
    mean = [NAN] * 343
    half = [NAN] * 343
    for slot in range(343):
        med = []
        for parity in (0, 1):
            lst = sorted(lists.get(2 * slot + parity, []))
            med.append(float(lst[len(lst) // 2]) if len(lst) >= 64 else None)
        even, odd = med
        if even is not None and odd is not None:
            mean[slot] = (even + odd) / 2.0
            half[slot] = (odd - even) / 2.0
        elif even is not None:
            mean[slot] = even
        elif odd is not None:
            mean[slot] = odd
    return {"period": period, "coherence": coherence, "centroids": centroids, "mean": mean, "half": half}


def cyclic(ps, L):
    n = len(ps)
    out = []
    for k in range(n):
        d = ps[(k + 1) % n] - ps[k]
        out.append(d + L if d < 1 else d)
    return out


def rotation(ps, L):
    if not ps:
        return []
    return [ps[k + 1] - ps[k] for k in range(len(ps) - 1)] + [L + ps[0] - ps[-1]]


def measured(ps, L):
    if len(ps) < 2:
        return 0.0
    xs = cyclic(ps, L)
    m = fit(xs)
    total = 0
    for x in xs:
        k = class_of(m["centroids"], float(x))
        total += k if k else 1
    return 0.0 if total < 1 else float(L) / float(total)


def lookahead(a, i, b, j, t):
    for s in range(1, 7):
        if i + s >= len(a) or j + s >= len(b):
            return s - 1
        if abs((a[i + s] - a[i + s - 1]) - (b[j + s] - b[j + s - 1])) > t:
            return s - 1
    return 6


SETTLED = 16  # intervals agreeing in a row that put the walk on firm ground
RESUME_REACH = 16  # transitions either revolution may have run ahead by
RESUME_DRIFT = 8  # tolerances a resumed pairing may sit from the firm one
PAIRING_WINDOW = 512  # intervals the walk from each candidate start compares
PAIRING_REACH = 16  # transitions either revolution may lead by at the start


def agrees(a, j, b, i, t):
    return abs((a[j + 1] - a[j]) - (b[i + 1] - b[i])) <= t


def judged(a, j, b, i, t):
    """After firm ground: a transition gained, one lost, or noise, on the six intervals after."""
    # (steps in b, steps in a, score), in order of precedence: gained, lost, noise.
    hyps = [(2, 1, lookahead(a, j + 1, b, i + 2, t)),
            (1, 2, lookahead(a, j + 2, b, i + 1, t)),
            (1, 1, lookahead(a, j + 1, b, i + 1, t))]
    m = max(h[2] for h in hyps)
    if m <= 4:
        return 1, 1
    # Among the hypotheses the intervals ahead agree on, the one whose crossed stretch is as
    # long in both revolutions; the earlier one on equal lengths.
    best = None
    for di, dj, score in hyps:
        if score != m:
            continue
        gap = abs((a[j + dj] - a[j]) - (b[i + di] - b[i]))
        if best is None or gap < best[0]:
            best = (gap, di, dj)
    return best[1], best[2]


def resumed(a, j, b, i, t, firm):
    """Off firm ground: the smallest skip that pairs the two near the firm offset with a whole
    settling run agreeing after it; one in each otherwise."""
    def resumes(di, dj):
        if j + dj >= len(a) or i + di >= len(b):
            return False
        if abs(b[i + di] - a[j + dj] - firm) > RESUME_DRIFT * t:
            return False
        for k in range(SETTLED):
            if j + dj + k + 1 >= len(a) or i + di + k + 1 >= len(b) or not agrees(a, j + dj + k, b, i + di + k, t):
                return False
        return True
    if resumes(1, 1):
        return 1, 1
    for d in range(2, RESUME_REACH + 2):
        if resumes(d, 1):
            return d, 1
        if resumes(1, d):
            return 1, d
    return 1, 1


def walk(a, b, i, j, t, out=None, limit=None):
    """The walk from b[i] paired with a[j]; answers the intervals that agreed among the first
    `limit` compared (all of them without a limit)."""
    agreed = compared = 0
    in_a_row = SETTLED
    firm_i, firm_j = i, j
    while True:
        if out is not None:
            out[j] = i
        if j + 1 >= len(a) or i + 1 >= len(b) or (limit is not None and compared >= limit):
            return agreed
        compared += 1
        if agrees(a, j, b, i, t):
            i, j, in_a_row, agreed = i + 1, j + 1, in_a_row + 1, agreed + 1
            continue
        settled = in_a_row >= SETTLED
        in_a_row = 0
        if settled:
            firm_i, firm_j = i, j
            di, dj = judged(a, j, b, i, t)
        else:
            di, dj = resumed(a, j, b, i, t, b[firm_i] - a[firm_j])
        i, j = i + di, j + dj
        if j >= len(a) or i >= len(b):
            return agreed
        if out is not None and not settled and di != dj:
            # Paired back from where the two meet again: one to one to firm ground, on while the
            # interval before each pairing agrees, earlier pairings that would cross unmatched.
            bi, bj = i, j
            while bj > firm_j + 1 and bi > 0:
                bi, bj = bi - 1, bj - 1
                out[bj] = bi
            while bj > 0 and bi > 0:
                # At the start of either there is no interval before; the one after decides.
                before = bj > 1 and bi > 1
                if not (agrees(a, bj - 2, b, bi - 2, t) if before else agrees(a, bj - 1, b, bi - 1, t)):
                    break
                bi, bj = bi - 1, bj - 1
                out[bj] = bi
            for k in range(bj - 1, -1, -1):
                if out[k] < 0:
                    continue
                if out[k] < bi:
                    break
                out[k] = -1


def align(a, b, t):
    out = [-1] * len(a)
    if not a or not b:
        return out
    # The start: among the pairings of a[0] with one of b's first transitions or of b[0] with
    # one of a's, nearest in angle first, the one whose walk agrees most over a window.
    cands = [(abs(b[i] - a[0]), i, 0) for i in range(min(PAIRING_REACH + 1, len(b)))]
    cands += [(abs(a[j] - b[0]), 0, j) for j in range(1, min(PAIRING_REACH + 1, len(a)))]
    cands.sort(key=lambda c: c[0])
    best = None
    for _, i, j in cands:
        agreed = walk(a, b, i, j, t, limit=PAIRING_WINDOW)
        if best is None or agreed > best[0]:
            best = (agreed, i, j)
    walk(a, b, best[1], best[2], t, out)
    return out


def same(a, b, L, t, f):
    ia, ib = rotation(a, L), rotation(b, L)
    if not ia or not ib:
        return False
    allowed = 4 if len(ia) // 100 < 5 else len(ia) // 100
    if abs(len(ib) - len(ia)) > allowed:
        return False
    m = min(len(ia), len(ib), 256)
    best = 0
    for s in range(len(ib)):
        best = max(best, sum(1 for k in range(m) if abs(ia[k] - ib[(s + k) % len(ib)]) <= t))
    return f <= best / m


def reconstruct(revs, L, model, start):
    c = model["period"]
    cent = model["centroids"]
    n = len(revs[0]) if revs else 0
    if n == 0:
        return [], [], [(0.0, 0.0)] * 5, 0, c
    means, spreads = [], []
    for i in range(n):
        nxt = (i + 1) % n
        vals = []
        for r in revs:
            if r[i] != -1 and r[nxt] != -1:
                d = r[nxt] - r[i]
                vals.append(float(d + L if d < 0 else d))
        if vals:
            total = 0.0
            for v in vals:
                total += v
            means.append(total / len(vals))
            spreads.append(max(vals) - min(vals) if len(vals) >= 2 else BIG)
        else:
            means.append(c)
            spreads.append(BIG)
    cls = [class_of(cent, m) for m in means]

    def expected(i, odd_adds):
        k, p, q = cls[i], cls[(i - 1) % n], cls[(i + 1) % n]
        if not 1 <= k <= 6:
            return k * c
        if not (1 <= p <= 6 and 1 <= q <= 6):
            return cent[k]
        slot = p * 49 + k * 7 + q
        e = model["mean"][slot]
        if math.isnan(e):
            e = cent[k]
        h = model["half"][slot]
        if not math.isnan(h):
            e = e + h if (i % 2 == 1) == odd_adds else e - h
        return e

    sum_a = sum_b = 0.0
    for i in range(n):
        sum_a += abs(means[i] - expected(i, True))
    for i in range(n):
        sum_b += abs(means[i] - expected(i, False))
    odd_adds = sum_a <= sum_b
    corrected = [means[i] - (expected(i, odd_adds) - cls[i] * c) for i in range(n)]
    total = sum(cls)
    first = float(L) / float(total) if total >= 1 else c
    outliers = [i for i in range(n) if abs(corrected[i] - cls[i] * first) > OUTLIER and spreads[i] <= OUTLIER]
    cell = first
    if outliers:
        rest = sum(cls[i] for i in range(n) if i not in outliers)
        if rest > 0:
            kept = 0.0
            for i in outliers:
                kept += corrected[i]
            cell = (float(L) - kept) / float(rest)
    ideal = [corrected[i] if i in outliers else cls[i] * cell for i in range(n)]
    positions = []
    running = float(start)
    for i in range(n):
        p = int(round_half_away(running))
        # Past the circle's end only by rounding: held at its last angle.
        positions.append(L - 1 if i > 0 and p >= L and 0 <= start < L else p % L)
        running += ideal[i]
    a = [0.0] * 5
    b = [0.0] * 5
    w = 0.0
    for i in range(n):
        theta = float(positions[i]) * TWO_PI / float(L)
        for h in range(1, 6):
            a[h - 1] += w * math.cos(float(h) * theta)
            b[h - 1] += w * math.sin(float(h) * theta)
        w += corrected[i] - ideal[i]
    harmonics = []
    for h in range(5):
        x, y = 2.0 * a[h] / n, 2.0 * b[h] / n
        harmonics.append((math.hypot(x, y), math.atan2(y, x)))
    for i in range(1, n):
        if positions[i] <= positions[i - 1]:
            positions[i] = positions[i - 1] + 1
    return positions, outliers, harmonics, total, cell


def ints(text):
    return [int(v) for v in text.split()]


def main():
    for line in sys.stdin:
        head, _, rest = line.strip().partition(" ")
        if head == "fit":
            m = fit(ints(rest))
            print(m["period"].hex(), m["coherence"].hex(), " ".join(v.hex() for v in m["centroids"]))
            for slot in range(343):
                if not (math.isnan(m["mean"][slot]) and math.isnan(m["half"][slot])):
                    print(slot, m["mean"][slot].hex(), m["half"][slot].hex())
        elif head == "measured":
            values = ints(rest)
            print(measured(values[1:], values[0]).hex())
        elif head == "align":
            parts = rest.split("|")
            print(" ".join(str(v) for v in align(ints(parts[1]), ints(parts[2]), int(parts[0]))))
        elif head == "same":
            parts = rest.split("|")
            L, t, f = parts[0].split()
            print(1 if same(ints(parts[1]), ints(parts[2]), int(L), int(t), float(f)) else 0)
        elif head == "reconstruct":
            parts = rest.split("|")
            L, start, t = (int(v) for v in parts[0].split())
            reference = ints(parts[1])
            revs = [reference]
            for other in parts[2:]:
                other = ints(other)
                revs.append([other[k] if k >= 0 else -1 for k in align(reference, other, t)])
            model = fit(cyclic(reference, L))
            positions, outliers, harmonics, total, cell = reconstruct(revs, L, model, start)
            print(" ".join(str(v) for v in positions))
            print(" ".join(str(v) for v in outliers))
            print(" ".join(f"{amp.hex()} {phase.hex()}" for amp, phase in harmonics))
            print(total, cell.hex())
        print("end")
        sys.stdout.flush()


main()
