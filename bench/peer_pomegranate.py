"""Per-iteration Baum-Welch timing of pomegranate on the benchmark data.

argv: data_file n K S means init trans m0 m1 reps [seq_len] (vectors
':'-separated, matrices row-major). With seq_len, the n rows are fitted as
n / seq_len sequences of seq_len rows each; without it, as one sequence.
Prints the per-repeat (t(m1) - t(m0)) / (m1 - m0) in CPU seconds,
comma-separated, on the last line. Single thread (n_jobs=1).
"""
import sys
import time

import numpy as np
from pomegranate import (HiddenMarkovModel, IndependentComponentsDistribution,
                         NormalDistribution, State)


def vec(text):
    return [float(v) for v in text.split(":")]


def build_model(means, sds, init, trans):
    """The HMM of S states with one Normal per state and coordinate; returns
    the baked model and its states in the order given."""
    S, K = means.shape
    model = HiddenMarkovModel()
    states = [State(IndependentComponentsDistribution(
        [NormalDistribution(means[j, k], sds[j, k]) for k in range(K)]), name="s%02d" % j)
        for j in range(S)]
    model.add_states(states)
    for i in range(S):
        model.add_transition(model.start, states[i], init[i])
        for j in range(S):
            model.add_transition(states[i], states[j], trans[i, j])
    model.bake()
    return model, states


def main():
    path, n, K, S = sys.argv[1], int(float(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
    means = np.array(vec(sys.argv[5])).reshape(S, K)
    init = vec(sys.argv[6])
    trans = np.array(vec(sys.argv[7])).reshape(S, S)
    m0, m1, reps = int(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10])
    data = np.fromfile(path, dtype=np.float64).reshape(n, K)
    seq_len = int(sys.argv[11]) if len(sys.argv) > 11 else n
    sequences = [data[i:i + seq_len] for i in range(0, n, seq_len)]

    def build():
        return build_model(means, np.ones((S, K)), init, trans)[0]

    def timed(maxit):
        model = build()
        start = time.process_time()
        # max_iterations = 0 fails inside fit, so m0 >= 1
        _, history = model.fit(sequences, algorithm="baum-welch", max_iterations=maxit,
                               min_iterations=maxit, stop_threshold=-1.0, n_jobs=1,
                               return_history=True, verbose=False)
        elapsed = time.process_time() - start
        if len(history.total_improvement) != maxit:
            raise SystemExit("pomegranate stopped early")
        return elapsed

    timed(m0)
    diffs = []
    for _ in range(reps):
        t0 = timed(m0)
        t1 = timed(m1)
        diffs.append((t1 - t0) / (m1 - m0))
    print(",".join("%.6g" % v for v in diffs))


if __name__ == "__main__":
    main()
