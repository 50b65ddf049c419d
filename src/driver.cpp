#include "hmm_kernels.h"
#include "family.h"
#include "transition_model.h"
#include "core_math.h"
#include "worker_pool.h"

#include <math.h>
#include <string.h>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

/* Rows of emissions per task: large enough to amortise a task, small enough
 * to share a long sequence among the workers. */
static const int emission_rows = 8192;

/* Tasks handed out at a time: many small sequences would otherwise cost a
 * scheduling round trip each; which worker takes a task changes no bit. */
static int task_grain(idx tasks, int threads)
{
    const idx grain = tasks / ((idx) threads * 8);
    return grain < 1 ? 1 : grain > 4096 ? 4096 : (int) grain;
}

/* What the tasks of one phase read: the fit and the phase's own inputs. */
struct phase {
    const em_controls *ctl;
    em_workspace *ws;
    const family_context *family;   /* what the families read */
    int first;              /* first sequence of a batch */
    double *blocks;         /* statistics blocks the tasks fill */
    const int *redo;        /* sequences redone in log space */
};

static phase make_phase(const em_controls *ctl, em_workspace *ws)
{
    phase ph;
    ph.ctl = ctl;
    ph.ws = ws;
    ph.family = NULL;
    ph.first = 0;
    ph.blocks = NULL;
    ph.redo = NULL;
    return ph;
}

/* The threads a phase may use; 0 keeps it on the calling thread. */
static int phase_threads(const em_controls *ctl)
{
    return ctl->calling_thread_only ? 0 : ctl->threads;
}

static void run_phase(phase *ph, idx tasks, double work, pool_task task)
{
    pool_run(phase_threads(ph->ctl), tasks, task_grain(tasks, ph->ctl->threads), work, task,
             ph);
}

/* Rough nanoseconds of work per row and state, for how many threads a phase
 * can use: a log-space term costs an exp, a scaled one a product. */
static double row_state_cost(const em_workspace *ws)
{
    return (double) ws->N * ws->S;
}

static double term_cost(const em_controls *ctl)
{
    return ctl->scaled ? 1.5 : 8.0;
}

static void log_initial(const double *init, int S, double *log_init)
{
    for (int j = 0; j < S; j++)
        log_init[j] = safe_log(init[j]);
}

static double *transition_scratch(const transition_model *tm, int worker)
{
    return tm->scratch ? tm->scratch + (idx) worker * tm->scratch_size : NULL;
}

/* The transition model's view of the steps of sequence s, with the worker's
 * scratch. */
static void sequence_steps(const em_workspace *ws, int s, int linear, int worker,
                           row_transitions *steps)
{
    const transition_model *tm = ws->transitions;
    tm->ops->steps(tm, ws->seq_start[s], linear, transition_scratch(tm, worker), steps);
}

/* What the families read of the fit as it stands. */
static family_context fit_context(const em_controls *ctl, const em_workspace *ws,
                                  double ou_divisor)
{
    family_context ctx;
    ctx.kappa = ws->kappa;
    ctx.ou_divisor = ou_divisor;
    ctx.gaps = ws->o_missing;
    ctx.estimate_kappa = ctl->estimate_kappa;
    ctx.normalise = ctl->normalise;
    ctx.observed_values = ws->observed_values;
    ctx.variance_floor = ws->variance_floor;
    ctx.rss = ws->rss;
    return ctx;
}

/* Every emission depends on its own row alone, so blocks of rows are
 * independent tasks. */
static void emission_block(void *context, idx b, int worker)
{
    (void) worker;
    const phase *ph = (const phase *) context;
    const em_controls *ctl = ph->ctl;
    em_workspace *ws = ph->ws;
    const idx N = ws->N;
    const idx first = b * emission_rows;
    const int rows = (int) (N - first < emission_rows ? N - first : emission_rows);
    compute_log_emission(ctl->groups, ctl->ngroups, ph->family, ws->O + first, N, rows, ws->S,
                         ws->G, ws->log_emission + first, N);
    if (ctl->scaled)
        scaled_emissions(ws->log_emission + first, N, rows, ws->S,
                         ws->row_max + first, ws->posterior + first);
}

static void emissions(const em_controls *ctl, em_workspace *ws, double ou_divisor)
{
    const idx blocks = (ws->N + emission_rows - 1) / emission_rows;
    const family_context ctx = fit_context(ctl, ws, ou_divisor);
    phase ph = make_phase(ctl, ws);
    ph.family = &ctx;
    const double work = row_state_cost(ws) * (ws->K + (ctl->scaled ? 6.0 : 0.0));
    pool_run(phase_threads(ctl), blocks, 1, work, emission_block, &ph);
}

static void log_space_pass(em_workspace *ws, int s, int backward, int worker)
{
    const idx N = ws->N, at = ws->seq_start[s];
    double *scratch = ws->lse_terms + (idx) worker * ws->S;
    row_transitions steps;
    sequence_steps(ws, s, 0, worker, &steps);
    if (!backward)
        ws->seq_loglik[s] = forward_pass(ws->log_init, &steps, ws->log_emission + at,
                                         N, ws->seq_length[s], ws->S, scratch,
                                         ws->log_alpha + at, pool_stop_flag());
    else
        backward_pass(&steps, ws->log_emission + at, N, ws->seq_length[s], ws->S,
                      scratch, ws->log_beta + at, pool_stop_flag());
}

/* Returns whether the scaled pass kept the answer. */
static int scaled_pass(em_workspace *ws, int s, int backward, int worker)
{
    const idx N = ws->N, at = ws->seq_start[s];
    const int n = ws->seq_length[s];
    row_transitions steps;
    sequence_steps(ws, s, 1, worker, &steps);
    if (!backward)
        return forward_scaled(ws->lin_init, &steps, ws->posterior + at,
                              ws->row_max + at, N, n, ws->S, ws->row_scale + at,
                              ws->log_alpha + at, &ws->seq_loglik[s], pool_stop_flag());
    return backward_scaled(&steps, ws->posterior + at, N, n, ws->S,
                           ws->log_beta + at, pool_stop_flag());
}

/* The forward and the backward pass of each sequence are separate tasks: they
 * read the same emissions and parameters and write different tables. */
static void pass_task(void *context, idx k, int worker)
{
    const phase *ph = (const phase *) context;
    em_workspace *ws = ph->ws;
    if (ph->ctl->scaled)
        ws->in_log_space[k] = !scaled_pass(ws, (int) (k / 2), (int) (k % 2), worker);
    else
        log_space_pass(ws, (int) (k / 2), (int) (k % 2), worker);
}

static void overlap_task(void *context, idx s, int worker)
{
    (void) worker;
    const phase *ph = (const phase *) context;
    em_workspace *ws = ph->ws;
    int *failed = ws->in_log_space;
    const idx at = ws->seq_start[s];
    int lost = failed[2 * s] || failed[2 * s + 1];
    if (!lost)
        lost = !scaled_overlap(ws->log_alpha + at, ws->log_beta + at, ws->N,
                               ws->seq_length[s], ws->S, ws->row_max + at);
    failed[2 * s] = lost;
}

static void redo_task(void *context, idx k, int worker)
{
    const phase *ph = (const phase *) context;
    log_space_pass(ph->ws, ph->redo[k / 2], (int) (k % 2), worker);
}

static void forward_backward_all(const em_controls *ctl, em_workspace *ws)
{
    phase ph = make_phase(ctl, ws);
    const double pass_work = row_state_cost(ws) * ws->S * term_cost(ctl);
    run_phase(&ph, 2 * (idx) ws->nseq, 2 * pass_work, pass_task);
    if (!ctl->scaled)
        return;

    /* A sequence whose scaled numbers lost the answer is redone in log space
     * in the same iteration; its flag stays with it until the next E-step. */
    int *failed = ws->in_log_space;
    run_phase(&ph, ws->nseq, row_state_cost(ws) * 2.0, overlap_task);
    int redo = 0;
    for (int s = 0; s < ws->nseq; s++) {
        failed[s] = failed[2 * s];
        redo += failed[s];
    }
    if (redo == 0)
        return;
    ws->fallbacks += redo;
    int *redo_list = failed + ws->nseq;
    for (int s = 0, r = 0; s < ws->nseq; s++)
        if (failed[s])
            redo_list[r++] = s;
    ph.redo = redo_list;
    run_phase(&ph, 2 * (idx) redo, 2 * pass_work * redo / ws->nseq * (8.0 / 1.5),
              redo_task);
}

static int sequence_in_log_space(const em_controls *ctl, const em_workspace *ws, int s)
{
    return !ctl->scaled || ws->in_log_space[s];
}

static void linear_initial(const em_workspace *ws)
{
    for (int j = 0; j < ws->S; j++)
        ws->lin_init[j] = core_exp_scalar(ws->log_init[j]);
}

/* Families may leave a constant out of their scores (the squared distance
 * its Gaussian one); where asked, each such group's constant is added to the
 * sequences' values in group order. */
static void report_sequence_logliks(const em_controls *ctl, em_workspace *ws,
                                    const double *values, double *reported)
{
    int constants = 0;
    for (int g = 0; g < ctl->ngroups; g++)
        constants += ctl->groups[g].family->loglik_constant != NULL;
    if (!(ctl->normalise && constants)) {
        if (reported != values)
            memcpy(reported, values, (size_t) ws->nseq * sizeof(double));
        return;
    }
    const family_context ctx = fit_context(ctl, ws, 1.0 / (ctl->kappa + ctl->kappa));
    for (int s = 0; s < ws->nseq; s++) {
        double value = values[s];
        for (int g = 0; g < ctl->ngroups; g++) {
            const emission_family *family = ctl->groups[g].family;
            if (family->loglik_constant)
                value = value + family->loglik_constant(
                                    &ctx, ws->seq_half_count[(idx) s * ctl->ngroups + g]);
        }
        reported[s] = value;
    }
}

/* The log-likelihood is the sum of the sequences' values in sequence order. */
static double expectation_step(const em_controls *ctl, em_workspace *ws,
                               double ou_divisor)
{
    log_initial(ws->init, ws->S, ws->log_init);
    if (ctl->scaled)
        linear_initial(ws);
    ws->transitions->ops->prepare(ws->transitions);
    emissions(ctl, ws, ou_divisor);
    forward_backward_all(ctl, ws);
    report_sequence_logliks(ctl, ws, ws->seq_loglik, ws->seq_reported);
    double total = 0.0;
    for (int s = 0; s < ws->nseq; s++)
        total = s == 0 ? ws->seq_reported[s] : total + ws->seq_reported[s];
    return total;
}

static void scaled_column(em_workspace *ws, int s, int i)
{
    const idx at = ws->seq_start[s] + (idx) i * ws->N;
    scaled_posterior_column(ws->log_alpha + at, ws->log_beta + at,
                            ws->row_max + ws->seq_start[s], ws->seq_length[s],
                            ws->posterior + at);
}

/* The sequence that holds row r. */
static int sequence_of_row(const em_workspace *ws, idx r)
{
    int lo = 0, hi = ws->nseq - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (ws->seq_start[mid] <= r)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

/* Log-space posteriors by blocks of rows, since each row depends on that row
 * alone; a row whose sum drifted from 1 is renormalised by its own log-sum
 * (and counted) where the fit asks for it. */
static void log_posterior_block(void *context, idx b, int worker)
{
    const phase *ph = (const phase *) context;
    const em_controls *ctl = ph->ctl;
    em_workspace *ws = ph->ws;
    const idx N = ws->N, last_row = N < (b + 1) * emission_rows ? N : (b + 1) * emission_rows;
    double *scratch = ws->lse_terms + (idx) worker * ws->S;
    int renormalised = 0;
    idx r = b * emission_rows;
    for (int s = sequence_of_row(ws, r); r < last_row; s++) {
        const idx end = ws->seq_start[s] + (idx) ws->seq_length[s];
        const int rows = (int) ((end < last_row ? end : last_row) - r);
        if (sequence_in_log_space(ctl, ws, s)) {
            state_posterior(ws->log_alpha + r, ws->log_beta + r, ws->seq_loglik[s], N, rows,
                            ws->S, ws->posterior + r);
            if (ctl->renormalise)
                renormalised += renormalise_posterior_rows(ws->log_alpha + r, ws->log_beta + r,
                                                           N, rows, ws->S, scratch,
                                                           ws->posterior + r);
        }
        r += rows;
    }
    if (renormalised)
        __atomic_fetch_add(&ws->renormalised, renormalised, __ATOMIC_RELAXED);
}

static int any_in_log_space(const em_controls *ctl, const em_workspace *ws)
{
    if (!ctl->scaled)
        return 1;
    for (int s = 0; s < ws->nseq; s++)
        if (ws->in_log_space[s])
            return 1;
    return 0;
}

static void log_space_posteriors(const em_controls *ctl, em_workspace *ws)
{
    if (!any_in_log_space(ctl, ws))
        return;
    phase ph = make_phase(ctl, ws);
    pool_run(phase_threads(ctl), (ws->N + emission_rows - 1) / emission_rows, 1,
             row_state_cost(ws) * 10.0, log_posterior_block, &ph);
}

/* What one sequence contributes through state i to the transition model's
 * statistics. It reads the exponentiated emissions of every state, so all
 * these tasks end before the first scaled posterior column overwrites them. */
static void transition_statistics(const em_controls *ctl, em_workspace *ws, int s, int i,
                                  int worker, double *block)
{
    const transition_model *tm = ws->transitions;
    const idx N = ws->N, at = ws->seq_start[s];
    sequence_pass pass;
    pass.n = ws->seq_length[s];
    pass.first = at;
    pass.ld = N;
    pass.log_space = sequence_in_log_space(ctl, ws, s);
    pass.loglik = ws->seq_loglik[s];
    pass.log_emission = ws->log_emission + at;
    pass.log_alpha = ws->log_alpha + at;
    pass.log_beta = ws->log_beta + at;
    pass.alpha = ws->log_alpha + at;
    pass.beta = ws->log_beta + at;
    pass.emission = ctl->scaled ? ws->posterior + at : NULL;
    pass.scale = ctl->scaled ? ws->row_scale + at : NULL;
    pass.overlap = ctl->scaled ? ws->row_max + at : NULL;
    tm->ops->collect(tm, &ws->stats, &pass, i, transition_scratch(tm, worker), block);
}

/* Everything else one sequence contributes through state i: in scaled
 * arithmetic its posterior column (log-space posteriors are made
 * beforehand), and the weighted sums of state i. Each output entry belongs
 * to one such task and keeps its sum over rows in row order, so the split
 * changes no bit. */
static void state_statistics(const em_controls *ctl, em_workspace *ws,
                             const family_context *ctx, int s, int i, double *block)
{
    const stat_layout *lay = &ws->stats;
    const idx N = ws->N, at = ws->seq_start[s];
    const int n = ws->seq_length[s];
    if (!sequence_in_log_space(ctl, ws, s))
        scaled_column(ws, s, i);
    sequence_view view;
    view.n = n;
    view.O = ws->O + at;
    view.ldO = N;
    view.X = ws->X ? ws->X + at : NULL;
    view.ldX = N;
    view.posterior = ws->posterior + at;
    view.ld = N;
    view.G = ws->G;
    accumulate_state(lay, ctx, &view, i, ws->x_missing, block);
}

static double statistics_work(const em_controls *ctl, const em_workspace *ws, idx rows)
{
    return (double) rows * ws->S * (ws->S * term_cost(ctl) + ws->K + ws->P + 2.0);
}

static void batch_transitions_task(void *context, idx k, int worker)
{
    const phase *ph = (const phase *) context;
    const int S = ph->ws->S;
    transition_statistics(ph->ctl, ph->ws, ph->first + (int) (k / S), (int) (k % S), worker,
                          ph->blocks + (k / S) * ph->ws->stats.size);
}

static void batch_statistics_task(void *context, idx k, int worker)
{
    (void) worker;
    const phase *ph = (const phase *) context;
    const int S = ph->ws->S;
    state_statistics(ph->ctl, ph->ws, ph->family, ph->first + (int) (k / S), (int) (k % S),
                     ph->blocks + (k / S) * ph->ws->stats.size);
}

/* Sequences go in batches: the tasks of a batch fill one block per
 * sequence, then one thread pools the blocks in sequence order. */
static void maximisation_step(const em_controls *ctl, em_workspace *ws, double ou_divisor)
{
    const stat_layout *lay = &ws->stats;
    const int S = ws->S;
    const family_context ctx = fit_context(ctl, ws, ou_divisor);
    log_space_posteriors(ctl, ws);
    phase ph = make_phase(ctl, ws);
    ph.family = &ctx;
    ph.blocks = ws->seq_stats;
    for (int first = 0; first < ws->nseq; first += ws->batch) {
        const int count = ws->nseq - first < ws->batch ? ws->nseq - first : ws->batch;
        const idx rows = ws->seq_start[first + count - 1] + ws->seq_length[first + count - 1]
                         - ws->seq_start[first];
        ph.first = first;
        run_phase(&ph, (idx) count * S, statistics_work(ctl, ws, rows), batch_transitions_task);
        run_phase(&ph, (idx) count * S, statistics_work(ctl, ws, rows), batch_statistics_task);
        for (int b = 0; b < count; b++) {
            double *block = ws->seq_stats + (idx) b * lay->size;
            block[lay->loglik] = ws->seq_reported[first + b];
            pool_statistics(lay, block, first + b == 0, ws->pooled_stats);
        }
    }
    solve_parameters(lay, &ctx, ws->pooled_stats, ws->nseq, ws->G, ws->H, ws->init,
                     &ws->kappa);
    ws->transitions->ops->solve(ws->transitions, lay, ws->pooled_stats);
}

double collect_statistics(const em_controls *ctl, em_workspace *ws, double *blocks)
{
    const stat_layout *lay = &ws->stats;
    const double ou_divisor = 1.0 / (ctl->kappa + ctl->kappa);
    const double total = expectation_step(ctl, ws, ou_divisor);
    const family_context ctx = fit_context(ctl, ws, ou_divisor);
    log_space_posteriors(ctl, ws);
    phase ph = make_phase(ctl, ws);
    ph.family = &ctx;
    ph.blocks = blocks;
    run_phase(&ph, (idx) ws->nseq * ws->S, statistics_work(ctl, ws, ws->N),
              batch_transitions_task);
    run_phase(&ph, (idx) ws->nseq * ws->S, statistics_work(ctl, ws, ws->N),
              batch_statistics_task);
    for (int s = 0; s < ws->nseq; s++)
        blocks[(idx) s * lay->size + lay->loglik] = ws->seq_reported[s];
    return total;
}

static void scaled_column_task(void *context, idx k, int worker)
{
    (void) worker;
    const phase *ph = (const phase *) context;
    const int s = (int) (k / ph->ws->S);
    if (!sequence_in_log_space(ph->ctl, ph->ws, s))
        scaled_column(ph->ws, s, (int) (k % ph->ws->S));
}

static void filtered_task(void *context, idx s, int worker)
{
    (void) worker;
    const phase *ph = (const phase *) context;
    em_workspace *ws = ph->ws;
    const idx N = ws->N, at = ws->seq_start[s];
    if (sequence_in_log_space(ph->ctl, ws, (int) s)) {
        filtered_probabilities(ws->log_alpha + at, N, ws->seq_length[s], ws->S,
                               ws->filtered + at);
    } else {
        /* The scaled forward rows already sum to 1. */
        for (int j = 0; j < ws->S; j++)
            memcpy(ws->filtered + at + (idx) j * N, ws->log_alpha + at + (idx) j * N,
                   (size_t) ws->seq_length[s] * sizeof(double));
    }
}

/* The decoder's scores take the storage of the forward table, free now. */
static void viterbi_task(void *context, idx s, int worker)
{
    const phase *ph = (const phase *) context;
    em_workspace *ws = ph->ws;
    const idx at = ws->seq_start[s];
    row_transitions steps;
    sequence_steps(ws, (int) s, 0, worker, &steps);
    ws->viterbi_loglik[s] = viterbi_decode(ws->seq_length[s], ws->S, ws->N, ws->log_init,
                                           &steps, ws->log_emission + at,
                                           ws->log_alpha + at, ws->back_pointer + at,
                                           ws->states + at, pool_stop_flag());
}

static void decode_sequences(const em_controls *ctl, em_workspace *ws)
{
    const double cells = row_state_cost(ws);
    phase ph = make_phase(ctl, ws);
    log_space_posteriors(ctl, ws);
    if (ctl->scaled)
        run_phase(&ph, (idx) ws->nseq * ws->S, cells * 2.0, scaled_column_task);
    if (ws->filtered)
        run_phase(&ph, ws->nseq, cells * 10.0, filtered_task);
    run_phase(&ph, ws->nseq, cells * ws->S * 2.0, viterbi_task);
    report_sequence_logliks(ctl, ws, ws->viterbi_loglik, ws->viterbi_loglik);
}

/* Doubles the trace's storage when it is full; the old block stays with R's
 * transient allocator until the call ends. */
static void trace_push(em_trace *trace, double value)
{
    if (trace->count == trace->capacity) {
        const int grown = trace->capacity == 0 ? 64
                          : trace->capacity < (1 << 29) ? 2 * trace->capacity
                          : 0x7fffffff;
        double *bigger = (double *) R_alloc((size_t) grown, sizeof(double));
        if (trace->count > 0)
            memcpy(bigger, trace->values, (size_t) trace->count * sizeof(double));
        trace->values = bigger;
        trace->capacity = grown;
    }
    trace->values[trace->count++] = value;
}

static void report_progress(int iter, const double *trace)
{
    if (iter == 0)
        Rprintf("iter %5d  loglik %.6g\n", 0, trace[0]);
    else
        Rprintf("iter %5d  loglik %.6g  change %.3g\n", iter, trace[iter],
                trace[iter] - trace[iter - 1]);
}

static int within_tolerance(double tol, const double *trace, int iter)
{
    const double change = fabs(trace[iter] - trace[iter - 1]);
    const double bound = tol * fmax(fabs(trace[iter]), 1.0);
    return bound >= change;
}

void run_em(const em_controls *ctl, em_workspace *ws, em_outcome *out)
{
    /* The OU variance is fixed for the fit; only the squared-distance kappa
     * is ever re-estimated. */
    const double ou_divisor = 1.0 / (ctl->kappa + ctl->kappa);
    em_trace *trace = &out->trace;
    trace->count = 0;
    trace->capacity = 0;
    trace->values = NULL;
    int iter = 0;
    int converged;
    for (;;) {
        const double loglik = expectation_step(ctl, ws, ou_divisor);
        trace_push(trace, loglik);
        if (!R_finite(loglik))
            Rf_error("the log-likelihood is not finite at iteration %d; check the "
                     "starting values (zero initial or transition probabilities can "
                     "make the data impossible)", iter);
        if (ctl->verbose)
            report_progress(iter, trace->values);
        if (iter >= ctl->maxit) {
            converged = 0;
            break;
        }
        if (iter >= ctl->minit && iter != 0 &&
            within_tolerance(ctl->tol, trace->values, iter)) {
            converged = 1;
            break;
        }
        maximisation_step(ctl, ws, ou_divisor);
        iter++;
        R_CheckUserInterrupt();
    }

    out->iter = iter;
    out->converged = converged;
    decode_sequences(ctl, ws);
}
