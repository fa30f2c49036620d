#include "results/mixed.h"

#include <nlopt.h>

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <array>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <map>
#include <utility>

#include "results/stats.h"

// Notation as in lme4's papers: y = X beta + Z Lambda u + e, u ~ N(0, sigma^2 I),
// e ~ N(0, sigma^2 I), Lambda diagonal with theta_k on the columns of component k. Every
// matrix the fit needs is a function of the Gram matrix of [Z X y], which is built once:
// an evaluation of the criterion never touches the rows again but for the residuals.

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr int K = 5;  // listener, sample, listener:condition, sample:condition, listener:sample
constexpr double pi = 3.14159265358979323846;

struct design {
    int n = 0, q = 0, p = 0;
    std::vector<int> col;   // n * K: the Z column of each row in each component
    std::vector<int> cond;  // n
    std::vector<double> y;  // n
    std::array<int, K> first{}, count{};
    MatrixXd G;  // (q + p + 1)^2: [Z X y]' [Z X y]
};

struct evaluation {
    bool ok = false;
    double deviance = HUGE_VAL;
    double r2 = 0;  // penalised residual sum of squares
    VectorXd lambda;
    Eigen::LLT<MatrixXd> L;   // of Lambda Z'Z Lambda + I
    MatrixXd RZX;             // L^-1 Lambda Z'X
    Eigen::LLT<MatrixXd> LX;  // of X'W^-1 X, W = I + Z Lambda Lambda Z'
    VectorXd beta, u, resid;
};

VectorXd column_scales(const design& d, const double* theta) {
    VectorXd lambda(d.q);
    for (int k = 0; k < K; ++k) lambda.segment(d.first[k], d.count[k]).setConstant(theta[k]);
    return lambda;
}

// lme4's profiled REML criterion at theta:
//   log|L|^2 + log|R_X|^2 + (n - p) (1 + log(2 pi r^2 / (n - p))).
evaluation evaluate(const design& d, const double* theta) {
    evaluation e;
    const int q = d.q, p = d.p;
    e.lambda = column_scales(d, theta);
    const auto Lam = e.lambda.asDiagonal();
    MatrixXd A = Lam * d.G.topLeftCorner(q, q) * Lam;
    A.diagonal().array() += 1.0;
    e.L.compute(A);
    if (e.L.info() != Eigen::Success) return e;
    e.RZX = e.L.matrixL().solve(Lam * d.G.block(0, q, q, p));
    const VectorXd cu = e.L.matrixL().solve(Lam * d.G.block(0, q + p, q, 1));
    const MatrixXd F = d.G.block(q, q, p, p) - e.RZX.transpose() * e.RZX;
    e.LX.compute(F);
    if (e.LX.info() != Eigen::Success) return e;
    const VectorXd cb = e.LX.matrixL().solve(d.G.block(q, q + p, p, 1) - e.RZX.transpose() * cu);
    e.beta = e.LX.matrixU().solve(cb);
    e.u = e.L.matrixU().solve(cu - e.RZX * e.beta);
    // From the rows rather than y'y - |c|^2: no cancellation where the fit is close.
    e.resid.resize(d.n);
    double rss = 0;
    for (int i = 0; i < d.n; ++i) {
        double fitted = e.beta[0] + (d.cond[i] > 0 ? e.beta[d.cond[i]] : 0.0);
        for (int k = 0; k < K; ++k) {
            const int c = d.col[static_cast<size_t>(i) * K + k];
            fitted += e.lambda[c] * e.u[c];
        }
        e.resid[i] = d.y[i] - fitted;
        rss += e.resid[i] * e.resid[i];
    }
    e.r2 = rss + e.u.squaredNorm();
    double log_det = 0;
    for (int j = 0; j < q; ++j) log_det += 2 * std::log(e.L.matrixLLT()(j, j));
    for (int j = 0; j < p; ++j) log_det += 2 * std::log(e.LX.matrixLLT()(j, j));
    const double dof = d.n - p;
    e.deviance = log_det + dof * (1 + std::log(2 * pi * e.r2 / dof));
    e.ok = std::isfinite(e.deviance);
    return e;
}

struct objective_context {
    const design* d;
    int32_t evaluations;
};

double objective(unsigned n, const double* x, double* grad, void* data) {
    (void)n;
    (void)grad;  // BOBYQA asks for none
    auto* ctx = static_cast<objective_context*>(data);
    ++ctx->evaluations;
    const evaluation e = evaluate(*ctx->d, x);
    return e.ok ? e.deviance : HUGE_VAL;
}

struct tolerances {
    double xtol_rel, xtol_abs, ftol_abs;
    int maxeval;
};
// lme4's nloptwrap: its xtol_abs, ftol_abs and maxeval, and the xtol_rel that nloptr adds.
constexpr tolerances lme4_tolerances{1e-4, 1e-8, 1e-8, 100000};
// A second run, from theta = 1 again, with tight tolerances. Where the criterion is flat,
// xtol_rel stops lme4's run first, short of its own ftol_abs: the second run's optimum is
// taken when it is lower by more than that 1e-8. Otherwise the answer stays lme4's own, digit
// for digit as R gives it, and in every case the criterion is within 1e-8 of the optimum's.
// (Started from lme4's optimum instead, BOBYQA's first steps are scaled to that point and
// it stops where a small theta is still far from its optimum near zero.)
constexpr tolerances polish_tolerances{1e-12, 1e-12, 1e-14, 100000};
constexpr double polish_gain = 1e-8;

struct run {
    std::array<double, K> theta{};
    double deviance = HUGE_VAL;
    bool converged = false;
    bool failed = true;
};

run bobyqa(objective_context& ctx, const std::array<double, K>& start, const tolerances& tol) {
    run r;
    r.theta = start;
    nlopt_opt opt = nlopt_create(NLOPT_LN_BOBYQA, K);
    if (!opt) return r;
    nlopt_set_lower_bounds1(opt, 0.0);
    nlopt_set_min_objective(opt, objective, &ctx);
    nlopt_set_xtol_rel(opt, tol.xtol_rel);
    nlopt_set_xtol_abs1(opt, tol.xtol_abs);
    nlopt_set_ftol_abs(opt, tol.ftol_abs);
    nlopt_set_maxeval(opt, tol.maxeval);
    double f = HUGE_VAL;
    const nlopt_result status = nlopt_optimize(opt, r.theta.data(), &f);
    nlopt_destroy(opt);
    r.failed = status < 0 || !std::isfinite(f);
    // As lme4 reads nloptr's status: a stop on the evaluation budget is no convergence.
    r.converged = !r.failed && status != NLOPT_MAXEVAL_REACHED;
    r.deviance = f;
    return r;
}

double deviance_at(objective_context& ctx, const std::array<double, K>& theta) {
    return objective(K, theta.data(), nullptr, &ctx);
}

// lme4's boundary check: a theta within 1e-5 of zero is put at zero if that lowers the
// criterion, as the optimiser, stopping on a tolerance, rarely lands on the bound itself.
// Also where it raises it by no more than rounding does (1e-10): a theta of 1e-8 is zero,
// and is not to be reported as a variance of 1e-16.
void snap_to_boundary(objective_context& ctx, run& r) {
    const run before = r;
    bool any = false;
    for (int k = 0; k < K; ++k) {
        if (before.theta[k] > 0 && before.theta[k] < 1e-5) {
            std::array<double, K> t = r.theta;
            t[k] = 0;
            if (deviance_at(ctx, t) < before.deviance + 1e-10) r.theta[k] = 0;
            any = true;
        }
    }
    if (any) r.deviance = deviance_at(ctx, r.theta);
}

// lme4's optimizeLmer: BOBYQA from theta = 1; again from there when a theta on the bound
// would rather leave it; the boundary check. Then the safeguard above.
run optimise(objective_context& ctx) {
    std::array<double, K> start;
    start.fill(1.0);
    run r = bobyqa(ctx, start, lme4_tolerances);
    if (r.failed) return r;
    bool edge_descends = false;
    for (int k = 0; k < K; ++k) {
        if (r.theta[k] != 0) continue;
        std::array<double, K> t = r.theta;
        t[k] = 1e-5;
        if ((deviance_at(ctx, t) - r.deviance) / 1e-5 < 0) edge_descends = true;
    }
    if (edge_descends) {
        const run again = bobyqa(ctx, r.theta, lme4_tolerances);
        if (again.failed) return again;
        r = again;
    }
    snap_to_boundary(ctx, r);
    run polished = bobyqa(ctx, start, polish_tolerances);
    if (!polished.failed) {
        snap_to_boundary(ctx, polished);
        if (polished.deviance < r.deviance - polish_gain) {
            r = polished;
        }
    }
    return r;
}

// Satterthwaite's df of contrasts of beta as lmerTest computes them: the variance parameters
// phi = (theta_k, sigma), A = 2 H^-1 with H the Hessian of the REML deviance in phi at the
// optimum, g the gradient in phi of L' C L, C = cov(beta-hat) as a function of phi, and
//   df = 2 (L' C L)^2 / (g' A g).
// Both derivatives are exact: taken in psi = (sigma_k^2, sigma^2), where the deviance's are
// textbook (the matrix P below), then carried to phi by the chain rule. A component with
// theta = 0 has no part in either (its column of d psi / d phi is zero), so it is left out.
class satterthwaite {
  public:
    satterthwaite(const design& d, const evaluation& e, const std::array<double, K>& theta) {
        const int q = d.q, p = d.p, n = d.n;
        const double s2 = e.r2 / (n - p);
        const double sigma = std::sqrt(s2);
        C_ = s2 * e.LX.solve(MatrixXd::Identity(p, p));

        // P = V^-1 - V^-1 X C X' V^-1 = Q / sigma^2, Q = I - U S^-1 U', U = [Z Lambda, X],
        // S = U'U + diag(1_q, 0_p): everything below is Gram algebra on [Z X y].
        VectorXd du(q + p);
        du.head(q) = e.lambda;
        du.tail(p).setOnes();
        const MatrixXd UtU = du.asDiagonal() * d.G.topLeftCorner(q + p, q + p) * du.asDiagonal();
        MatrixXd S = UtU;
        S.diagonal().head(q).array() += 1.0;
        const Eigen::LLT<MatrixXd> Sf(S);
        const MatrixXd M1 = Sf.solve(UtU);
        const double trM1 = M1.trace();
        const double trQ = n - trM1;
        const double trQ2 = n - 2 * trM1 + M1.cwiseProduct(M1.transpose()).sum();
        const MatrixXd UtZ = du.asDiagonal() * d.G.topLeftCorner(q + p, q);
        const MatrixXd B = Sf.solve(UtZ);
        const MatrixXd ZQZ = d.G.topLeftCorner(q, q) - UtZ.transpose() * B;
        const MatrixXd UtUB = UtU * B;
        VectorXd diagZQ2Z(q);
        for (int j = 0; j < q; ++j) {
            diagZQ2Z[j] = d.G(j, j) - 2 * UtZ.col(j).dot(B.col(j)) + B.col(j).dot(UtUB.col(j));
        }
        // r = Q y is the residual vector.
        const VectorXd& r = e.resid;
        VectorXd Ztr = VectorXd::Zero(q), Xtr = VectorXd::Zero(p);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < K; ++k) Ztr[d.col[static_cast<size_t>(i) * K + k]] += r[i];
            Xtr[0] += r[i];
            if (d.cond[i] > 0) Xtr[d.cond[i]] += r[i];
        }
        VectorXd Utr(q + p);
        Utr.head(q) = e.lambda.cwiseProduct(Ztr);
        Utr.tail(p) = Xtr;
        const VectorXd w = Sf.solve(Utr);
        const double rr = r.squaredNorm();
        const double rQr = rr - Utr.dot(w);
        const VectorXd ZQr = Ztr - UtZ.transpose() * w;

        // The deviance's gradient and Hessian in psi; index K is sigma^2.
        std::array<double, K + 1> g{};
        std::array<std::array<double, K + 1>, K + 1> H{};
        const double s4 = s2 * s2, s6 = s4 * s2;
        for (int k = 0; k < K; ++k) {
            const int a = d.first[k], na = d.count[k];
            const VectorXd rk = Ztr.segment(a, na);
            g[k] = ZQZ.diagonal().segment(a, na).sum() / s2 - rk.squaredNorm() / s4;
            for (int l = 0; l <= k; ++l) {
                const int b = d.first[l], nb = d.count[l];
                const auto block = ZQZ.block(a, b, na, nb);
                H[k][l] = H[l][k] = -block.squaredNorm() / s4 + 2 * rk.dot(block * Ztr.segment(b, nb)) / s6;
            }
            H[k][K] = H[K][k] = -diagZQ2Z.segment(a, na).sum() / s4 + 2 * rk.dot(ZQr.segment(a, na)) / s6;
        }
        g[K] = trQ / s2 - rr / s4;
        H[K][K] = -trQ2 / s4 + 2 * rQr / s6;

        // phi: the components away from zero, then sigma.
        for (int k = 0; k < K; ++k) {
            if (theta[k] > 0) kept_.push_back(k);
        }
        const int m = static_cast<int>(kept_.size()) + 1;
        // J(i, a) = d psi_i / d phi_a: psi_k = sigma^2 theta_k^2, psi_K = sigma^2.
        J_ = MatrixXd::Zero(K + 1, m);
        for (int a = 0; a + 1 < m; ++a) {
            const int k = kept_[a];
            J_(k, a) = 2 * s2 * theta[k];
        }
        for (int k = 0; k < K; ++k) J_(k, m - 1) = 2 * sigma * theta[k] * theta[k];
        J_(K, m - 1) = 2 * sigma;
        MatrixXd Hpsi(K + 1, K + 1);
        for (int i = 0; i <= K; ++i) {
            for (int j = 0; j <= K; ++j) Hpsi(i, j) = H[i][j];
        }
        MatrixXd Hphi = J_.transpose() * Hpsi * J_;
        // The second derivatives of psi in phi, weighted by the gradient (zero at an interior
        // optimum, not quite at one found to a tolerance, as lmerTest's numerical one sees).
        for (int a = 0; a + 1 < m; ++a) {
            const int k = kept_[a];
            Hphi(a, a) += g[k] * 2 * s2;
            Hphi(a, m - 1) += g[k] * 4 * sigma * theta[k];
            Hphi(m - 1, a) += g[k] * 4 * sigma * theta[k];
        }
        for (int k = 0; k < K; ++k) Hphi(m - 1, m - 1) += g[k] * 2 * theta[k] * theta[k];
        Hphi(m - 1, m - 1) += g[K] * 2;
        // lmerTest's inverse: eigenvalues at or below 1e-8 left out.
        const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(Hphi);
        A_ = MatrixXd::Zero(m, m);
        for (int j = 0; j < m; ++j) {
            const double v = eig.eigenvalues()[j];
            if (v > 1e-8) A_ += (2 / v) * eig.eigenvectors().col(j) * eig.eigenvectors().col(j).transpose();
        }

        // d C / d psi_k = C N_k' N_k C / sigma^4 with N = Z' W^-1 X; d C / d psi_K the same
        // with W^-1 X in place of N.
        const MatrixXd T = e.L.matrixU().solve(e.RZX);  // (Lambda Z'Z Lambda + I)^-1 Lambda Z'X
        WX_ = MatrixXd::Zero(n, p);
        for (int i = 0; i < n; ++i) {
            WX_(i, 0) = 1;
            if (d.cond[i] > 0) WX_(i, d.cond[i]) = 1;
            for (int k = 0; k < K; ++k) {
                const int c = d.col[static_cast<size_t>(i) * K + k];
                WX_.row(i) -= e.lambda[c] * T.row(c);
            }
        }
        N_ = MatrixXd::Zero(q, p);
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < K; ++k) N_.row(d.col[static_cast<size_t>(i) * K + k]) += WX_.row(i);
        }
        first_ = d.first;
        count_ = d.count;
        s4_ = s4;
    }

    const MatrixXd& covariance() const { return C_; }

    // The variance of L' beta-hat and its df.
    std::pair<double, double> contrast(const VectorXd& Lc) const {
        const VectorXd v = C_ * Lc;
        const double var = Lc.dot(v);
        const VectorXd Nv = N_ * v;
        VectorXd gpsi(K + 1);
        for (int k = 0; k < K; ++k) gpsi[k] = Nv.segment(first_[k], count_[k]).squaredNorm() / s4_;
        gpsi[K] = (WX_ * v).squaredNorm() / s4_;
        const VectorXd gphi = J_.transpose() * gpsi;
        const double denominator = gphi.dot(A_ * gphi);
        return {var, 2 * var * var / denominator};
    }

  private:
    MatrixXd C_, J_, A_, WX_, N_;
    std::vector<int> kept_;
    std::array<int, K> first_{}, count_{};
    double s4_ = 1;
};

double t_quantile(double df, double prob) {
    if (std::isinf(df)) return boost::math::quantile(boost::math::normal(), prob);
    return boost::math::quantile(boost::math::students_t(df), prob);
}

double two_sided_p(double df, double t) {
    const double tail = std::isinf(df)
                            ? boost::math::cdf(boost::math::complement(boost::math::normal(), std::fabs(t)))
                            : boost::math::cdf(boost::math::complement(boost::math::students_t(df), std::fabs(t)));
    return std::min(1.0, 2 * tail);
}

// Dense indices, in the order of the ids: only equality of ids matters.
template <typename Key>
int index_of(std::map<Key, int>& m, const Key& key) {
    return m.emplace(key, 0).first->second;
}

template <typename Key>
int number(std::map<Key, int>& m) {
    int i = 0;
    for (auto& kv : m) kv.second = i++;
    return i;
}

}  // namespace

mixed_result fit_mixed(const std::vector<mixed_observation>& obs, int32_t conditions) {
    mixed_result res;
    res.conditions = conditions;
    res.observations = static_cast<int32_t>(obs.size());
    if (conditions < 2) {
        res.status = MIXED_BAD_INPUT;
        return res;
    }
    std::vector<int32_t> per_condition(static_cast<size_t>(conditions), 0);
    for (const mixed_observation& o : obs) {
        if (o.condition < 0 || o.condition >= conditions || !std::isfinite(o.y)) {
            res.status = MIXED_BAD_INPUT;
            return res;
        }
        ++per_condition[static_cast<size_t>(o.condition)];
    }
    for (int32_t c : per_condition) {
        if (c == 0) {
            res.status = MIXED_EMPTY_CONDITION;
            return res;
        }
    }

    // The levels of each grouping, interactions as pairs of ids.
    std::map<int32_t, int> listeners, samples;
    std::map<std::pair<int32_t, int32_t>, int> lc, sc, ls;
    for (const mixed_observation& o : obs) {
        index_of(listeners, o.listener);
        index_of(samples, o.sample);
        index_of(lc, {o.listener, o.condition});
        index_of(sc, {o.sample, o.condition});
        index_of(ls, {o.listener, o.sample});
    }
    design d;
    d.n = static_cast<int>(obs.size());
    d.p = conditions;
    d.count = {number(listeners), number(samples), number(lc), number(sc), number(ls)};
    res.listeners = d.count[0];
    res.samples = d.count[1];
    for (int k = 0; k < K; ++k) {
        // lme4 refuses a grouping of one level, and one with a level for every grade (its
        // variance and the residual's cannot then be told apart).
        if (d.count[k] < 2 || d.count[k] >= d.n) {
            res.status = MIXED_DEGENERATE_DESIGN;
            return res;
        }
        d.first[k] = d.q;
        d.q += d.count[k];
    }
    if (d.n <= d.p) {
        res.status = MIXED_DEGENERATE_DESIGN;
        return res;
    }
    d.col.resize(static_cast<size_t>(d.n) * K);
    d.cond.resize(static_cast<size_t>(d.n));
    d.y.resize(static_cast<size_t>(d.n));
    const int m = d.q + d.p + 1;
    d.G = MatrixXd::Zero(m, m);
    for (int i = 0; i < d.n; ++i) {
        const mixed_observation& o = obs[static_cast<size_t>(i)];
        int* c = &d.col[static_cast<size_t>(i) * K];
        c[0] = d.first[0] + listeners[o.listener];
        c[1] = d.first[1] + samples[o.sample];
        c[2] = d.first[2] + lc[{o.listener, o.condition}];
        c[3] = d.first[3] + sc[{o.sample, o.condition}];
        c[4] = d.first[4] + ls[{o.listener, o.sample}];
        d.cond[static_cast<size_t>(i)] = o.condition;
        d.y[static_cast<size_t>(i)] = o.y;
        // The row's non-zero entries in [Z X y].
        std::array<std::pair<int, double>, K + 3> nz;
        int used = 0;
        for (int k = 0; k < K; ++k) nz[used++] = {c[k], 1.0};
        nz[used++] = {d.q, 1.0};
        if (o.condition > 0) nz[used++] = {d.q + o.condition, 1.0};
        nz[used++] = {d.q + d.p, o.y};
        for (int a = 0; a < used; ++a) {
            for (int b = 0; b < used; ++b) d.G(nz[a].first, nz[b].first) += nz[a].second * nz[b].second;
        }
    }

    objective_context ctx{&d, 0};
    const run best = optimise(ctx);
    res.evaluations = ctx.evaluations;
    if (best.failed) {
        res.status = MIXED_NUMERICAL_FAILURE;
        return res;
    }
    const evaluation e = evaluate(d, best.theta.data());
    if (!e.ok) {
        res.status = MIXED_NUMERICAL_FAILURE;
        return res;
    }
    res.converged = best.converged;
    res.reml_criterion = e.deviance;
    res.theta.assign(best.theta.begin(), best.theta.end());
    const double s2 = e.r2 / (d.n - d.p);
    res.var_residual = s2;
    double* vars[K] = {&res.var_listener, &res.var_sample, &res.var_listener_condition, &res.var_sample_condition,
                       &res.var_listener_sample};
    for (int k = 0; k < K; ++k) *vars[k] = s2 * best.theta[k] * best.theta[k];

    const satterthwaite sat(d, e, best.theta);
    const MatrixXd& C = sat.covariance();
    for (int j = 0; j < d.p; ++j) {
        res.fixed.push_back(e.beta[j]);
        res.fixed_se.push_back(std::sqrt(C(j, j)));
    }
    auto mean_row = [&](int c) {
        VectorXd Lc = VectorXd::Zero(d.p);
        Lc[0] = 1;
        if (c > 0) Lc[c] = 1;
        return Lc;
    };
    bool finite = true;
    for (int c = 0; c < conditions; ++c) {
        const VectorXd Lc = mean_row(c);
        const auto [var, df] = sat.contrast(Lc);
        mixed_mean mm;
        mm.estimate = Lc.dot(e.beta);
        mm.se = std::sqrt(var);
        mm.df = df;
        finite = finite && std::isfinite(mm.se) && df > 0 && !std::isnan(df);
        if (!finite) break;
        const double half = t_quantile(df, 0.975) * mm.se;
        mm.low = mm.estimate - half;
        mm.high = mm.estimate + half;
        res.means.push_back(mm);
    }
    std::vector<double> p;
    for (int a = 0; a < conditions && finite; ++a) {
        for (int b = a + 1; b < conditions && finite; ++b) {
            const VectorXd Lc = mean_row(a) - mean_row(b);
            const auto [var, df] = sat.contrast(Lc);
            mixed_pair pr;
            pr.a = a;
            pr.b = b;
            pr.estimate = Lc.dot(e.beta);
            pr.se = std::sqrt(var);
            pr.df = df;
            finite = std::isfinite(pr.se) && pr.se > 0 && df > 0 && !std::isnan(df);
            if (!finite) break;
            pr.t = pr.estimate / pr.se;
            pr.p = two_sided_p(df, pr.t);
            p.push_back(pr.p);
            res.pairs.push_back(pr);
        }
    }
    if (!finite) {
        res.status = MIXED_NUMERICAL_FAILURE;
        res.means.clear();
        res.pairs.clear();
        return res;
    }
    const std::vector<double> adjusted = holm(p);
    for (size_t i = 0; i < res.pairs.size(); ++i) {
        res.pairs[i].p_holm = adjusted[i];
        res.pairs[i].differs = adjusted[i] < 0.05;
    }
    return res;
}
