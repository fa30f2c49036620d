# The second computation of the overall answer's model: each CSV given (listener, sample,
# condition, y) fitted by lme4 through lmerTest, its means and pairs by emmeans, every number
# printed in full precision as one line of words for tests/results/mixed_test.cpp to read.
#
#   Rscript mixed_check.R OUT CASE1.csv [CASE2.csv ...]
#
# Each case is also refitted with BOBYQA's tolerances tightened, so that a difference between
# the two programs can be told apart from where lme4's default stopping left its optimum.
suppressPackageStartupMessages({
    library(lme4)
    library(lmerTest)
    library(emmeans)
})

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: mixed_check.R OUT CASE.csv...")
out <- file(args[1], open = "w")
emit <- function(...) writeLines(paste(...), out)
num <- function(x) sprintf("%.17g", x)
one_line <- function(s) gsub("[\r\n]+", " ", s)

components <- c("listener", "sample", "listener:condition", "sample:condition", "listener:sample")

fit_case <- function(d, control) {
    notes <- character(0)
    fit <- withCallingHandlers(
        lmerTest::lmer(y ~ condition + (1 | listener) + (1 | sample) + (1 | listener:condition) +
                           (1 | sample:condition) + (1 | listener:sample),
                       data = d, REML = TRUE, control = control),
        warning = function(w) {
            notes <<- c(notes, paste("warning", one_line(conditionMessage(w))))
            invokeRestart("muffleWarning")
        },
        message = function(m) {
            notes <<- c(notes, paste("message", one_line(conditionMessage(m))))
            invokeRestart("muffleMessage")
        })
    list(fit = fit, notes = notes)
}

report <- function(prefix, f) {
    fit <- f$fit
    for (n in f$notes) emit(prefix, "note", n)
    for (m in fit@optinfo$conv$lme4$messages) emit(prefix, "note lme4", one_line(m))
    emit(prefix, "reml", num(getME(fit, "devcomp")$cmp[["REML"]]))
    emit(prefix, "feval", fit@optinfo$feval)
    vc <- as.data.frame(VarCorr(fit))
    for (g in components) emit(prefix, "var", g, num(vc$vcov[vc$grp == g]))
    emit(prefix, "var residual", num(vc$vcov[vc$grp == "Residual"]))
    emit(prefix, "theta", paste(num(getME(fit, "theta")), collapse = " "))
    co <- summary(fit)$coefficients
    for (i in seq_len(nrow(co))) emit(prefix, "fixed", i - 1, num(co[i, "Estimate"]), num(co[i, "Std. Error"]))
    emm <- suppressMessages(emmeans(fit, pairwise ~ condition, adjust = "holm", lmer.df = "satterthwaite"))
    m <- summary(emm$emmeans)
    for (i in seq_len(nrow(m))) {
        emit(prefix, "mean", sub("^c", "", as.character(m$condition[i])), num(m$emmean[i]), num(m$SE[i]),
             num(m$df[i]), num(m$lower.CL[i]), num(m$upper.CL[i]))
    }
    holm <- summary(emm$contrasts)
    raw <- summary(emm$contrasts, adjust = "none")
    for (i in seq_len(nrow(holm))) {
        ab <- regmatches(as.character(holm$contrast[i]), regexec("^c([0-9]+) - c([0-9]+)$", as.character(holm$contrast[i])))[[1]]
        if (length(ab) != 3) stop("unexpected contrast label: ", holm$contrast[i])
        emit(prefix, "pair", ab[2], ab[3], num(holm$estimate[i]), num(holm$SE[i]), num(holm$df[i]),
             num(holm$t.ratio[i]), num(raw$p.value[i]), num(holm$p.value[i]))
    }
}

tight <- lmerControl(optCtrl = list(xtol_rel = 1e-12, xtol_abs = 1e-12, ftol_abs = 1e-14, maxeval = 1e6))
for (path in args[-1]) {
    d <- read.csv(path)
    levels_c <- sort(unique(d$condition))
    d$condition <- factor(paste0("c", d$condition), levels = paste0("c", levels_c))
    d$listener <- factor(d$listener)
    d$sample <- factor(d$sample)
    emit("case", sub("\\.csv$", "", basename(path)))
    report("default", fit_case(d, lmerControl()))
    report("tight", fit_case(d, tight))
    emit("end")
}
close(out)
