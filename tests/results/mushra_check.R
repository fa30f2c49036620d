# The second computation of MUSHRA's post-screening and statistics, from long.csv alone
# (every score read, used or not): each sample's mid anchor, the items exempt, each
# listener's counts and who is left out, then for the complete blocks of the others each
# condition's n, mean, sd, the t interval (qt), the quartiles by quantile(type = 7) and the
# whiskers, per sample and over all samples. One line of tab-separated words each, numbers
# in full precision, for tests/results/results_mushra_test.cpp to read.
#
#   Rscript mushra_check.R OUT long.csv
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: mushra_check.R OUT long.csv")
d <- read.csv(args[2], stringsAsFactors = FALSE, check.names = FALSE)
out <- file(args[1], open = "w")
emit <- function(...) writeLines(paste(..., sep = "\t"), out)
num <- function(x) sprintf("%.17g", x)
hidden <- "hidden reference"

samples <- unique(d$sample)
labels <- lapply(setNames(samples, samples), function(s) unique(d$condition[d$sample == s]))
mid <- sapply(samples, function(s) {
    if ("anchor7" %in% labels[[s]]) "anchor7" else if ("anchor3.5" %in% labels[[s]]) "anchor3.5" else ""
})
past <- function(signal, x) if (signal == hidden) x < 90 else x > 90

exempt <- list()
for (s in samples) {
    for (signal in c(hidden, mid[[s]])) {
        if (signal == "") next
        x <- d$score[d$sample == s & d$condition == signal]
        p <- past(signal, x)
        exempt[[paste(s, signal)]] <- 100 * sum(p) / length(x) > 25
        emit("item", s, signal, length(x), sum(p), exempt[[paste(s, signal)]])
    }
}

left_out <- character(0)
for (l in unique(d$listener)) {
    for (kind in c("reference", "anchor")) {
        items <- 0
        counted <- 0
        spared <- 0
        for (s in samples) {
            signal <- if (kind == "reference") hidden else mid[[s]]
            x <- d$score[d$listener == l & d$sample == s & d$condition == signal]
            if (signal == "" || length(x) == 0) next
            items <- items + 1
            if (past(signal, x)) {
                if (exempt[[paste(s, signal)]]) spared <- spared + 1 else counted <- counted + 1
            }
        }
        over <- items > 0 && 100 * counted / items > 15
        emit("listener", l, kind, items, counted, spared, over)
        if (over) left_out <- c(left_out, l)
    }
}

describe <- function(where, condition, x) {
    n <- length(x)
    m <- mean(x)
    s <- sd(x)
    h <- qt(0.975, n - 1) * s / sqrt(n)
    q <- quantile(x, c(0.25, 0.5, 0.75), type = 7, names = FALSE)
    reach <- 1.5 * (q[3] - q[1])
    inside <- x[x >= q[1] - reach & x <= q[3] + reach]
    emit("stat", where, condition, n, num(m), num(s), num(m - h), num(m + h), num(q[1]), num(q[2]), num(q[3]),
         num(min(inside)), num(max(inside)))
}

kept <- d[!(d$listener %in% left_out), ]
blocks <- list()
for (s in samples) {
    rows <- kept[kept$sample == s, ]
    whole <- Filter(function(l) all(labels[[s]] %in% rows$condition[rows$listener == l]), unique(rows$listener))
    blocks[[s]] <- rows[rows$listener %in% whole, ]
    for (c in labels[[s]]) describe(s, c, blocks[[s]]$score[blocks[[s]]$condition == c])
}
common <- Reduce(intersect, labels)
every <- do.call(rbind, blocks)
for (c in common) describe("*all*", c, every$score[every$condition == c])
close(out)
