"""Fits pomegranate's Gaussian HMM (one Normal per state and coordinate) from
given starting values and prints its parameters and log-likelihood, so that a
Velmora fit of the gaussian model from the same start can be compared.

argv: data_file n K S means sds init trans iterations (vectors ':'-separated,
matrices row-major). Prints lines "loglik <value>", "means <row-major>",
"sds <row-major>", "trans <row-major>", "seconds <CPU seconds of the fit>".
"""
import sys
import time

import numpy as np

from peer_pomegranate import build_model, vec


def main():
    path, n, K, S = sys.argv[1], int(float(sys.argv[2])), int(sys.argv[3]), int(sys.argv[4])
    means = np.array(vec(sys.argv[5])).reshape(S, K)
    sds = np.array(vec(sys.argv[6])).reshape(S, K)
    init = vec(sys.argv[7])
    trans = np.array(vec(sys.argv[8])).reshape(S, S)
    iterations = int(sys.argv[9])
    data = np.fromfile(path, dtype=np.float64).reshape(n, K)

    model, states = build_model(means, sds, init, trans)
    start = time.process_time()
    model.fit([data], algorithm="baum-welch", max_iterations=iterations,
              min_iterations=iterations, stop_threshold=-1.0, n_jobs=1, verbose=False)
    seconds = time.process_time() - start
    order = [model.states.index(s) for s in states]
    fitted_means = [[states[j].distribution.parameters[0][k].parameters[0] for k in range(K)]
                    for j in range(S)]
    fitted_sds = [[states[j].distribution.parameters[0][k].parameters[1] for k in range(K)]
                  for j in range(S)]
    dense = model.dense_transition_matrix()
    fitted_trans = [[dense[order[i], order[j]] for j in range(S)] for i in range(S)]
    print("loglik %.17g" % model.log_probability(data))
    print("means " + ":".join("%.17g" % v for row in fitted_means for v in row))
    print("sds " + ":".join("%.17g" % v for row in fitted_sds for v in row))
    print("trans " + ":".join("%.17g" % v for row in fitted_trans for v in row))
    print("seconds %.6g" % seconds)


if __name__ == "__main__":
    main()
