/*
 * printk, kept as lines for the tests.
 *
 * As in the kernel log, a level prefix "<n>" counts only at the start of
 * a line; text without a newline stays open and the next printk goes on
 * in the same line.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include "internal.h"

/* Formatted text is cut into lines, each stored under printk_lock with its level and its "<n>"
   prefix in a growing array; text after the last newline waits in open_text and counts as one more
   line for readers. Tests read lines by index, search them by substring and clear them, and each
   line can also be echoed to host output. */
#define MAX_LINES 100000
#define LINE_MAX 1024

struct kline {
	int level;
	char *text;
};

static ks_raw_lock printk_lock = KS_RAW_LOCK_INIT;
static struct kline *lines;
static int nlines, capacity;
static char open_text[LINE_MAX];
static int open_len, open_level;
/* -1 means undecided: the first stored line reads KS_PRINTK_ECHO, and only a value beginning with
   '1' turns echo on; ks_printk_echo overrides either way. */
static int echo = -1;

static int echo_on(void)
{
	if (echo < 0) {
		const char *env = ksh_getenv("KS_PRINTK_ECHO");

		echo = env && env[0] == '1';
	}
	return echo;
}

/* With printk_lock held. */
static void store_line(void)
{
	/* Copies the open line out and appends it. At MAX_LINES the oldest half is freed and the rest
	   moved down, so 100000 lines become 50000 before the new one is added; the array starts at
	   256 entries and doubles. */
	char *text = ksh_alloc((size_t)open_len + 1);

	memcpy(text, open_text, (size_t)open_len);
	if (nlines == MAX_LINES) {
		int i, drop = MAX_LINES / 2;

		for (i = 0; i < drop; i++)
			ksh_free(lines[i].text);
		memmove(lines, lines + drop, (size_t)(nlines - drop) * sizeof(*lines));
		nlines -= drop;
	}
	if (nlines == capacity) {
		int grown = capacity ? capacity * 2 : 256;
		struct kline *bigger = ksh_alloc((size_t)grown * sizeof(*bigger));

		if (lines)
			memcpy(bigger, lines, (size_t)nlines * sizeof(*lines));
		ksh_free(lines);
		lines = bigger;
		capacity = grown;
	}
	lines[nlines].level = open_level;
	lines[nlines].text = text;
	nlines++;
	if (echo_on()) {
		ksh_print(text);
		ksh_print("\n");
	}
	open_len = 0;
}

static void append(const char *s, size_t n)
{
	/* Keeps open_text within LINE_MAX - 1 bytes, leaving room for the terminator ks_printk_line
	   writes; anything past 1023 bytes of a line is dropped. */
	if (n > (size_t)(LINE_MAX - 1 - open_len))
		n = (size_t)(LINE_MAX - 1 - open_len);
	memcpy(open_text + open_len, s, n);
	open_len += (int)n;
}

int ks_vprintk(const char *fmt, va_list args)
{
	char buf[LINE_MAX];
	const char *p;
	int len;

	len = vsnprintf(buf, sizeof(buf), fmt, args);
	/* vsnprintf returns the untruncated length, so len is capped at what buf holds, 1023. */
	if (len >= (int)sizeof(buf))
		len = (int)sizeof(buf) - 1;
	ks_raw_lock_take(&printk_lock);
	p = buf;
	while (*p) {
		const char *nl;

		/* A new line takes its level only from a leading "<0>" to "<7>"; otherwise level 4 and a
		   "<4>" prefix are added, so each stored line starts with its prefix. printk("<3>x\n")
		   stores "<3>x" at level 3. */
		if (open_len == 0) {
			if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
				open_level = p[1] - '0';
				append(p, 3);
				p += 3;
			} else {
				open_level = 4;
				append("<4>", 3);
			}
		}
		nl = strchr(p, '\n');
		if (!nl) {
			append(p, strlen(p));
			break;
		}
		append(p, (size_t)(nl - p));
		store_line();
		p = nl + 1;
	}
	ks_raw_lock_give(&printk_lock);
	return len;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = ks_vprintk(fmt, ap);
	va_end(ap);
	return n;
}

int printk_ratelimit(void)
{
	return 1;
}

int ks_printk_count(void)
{
	int n;

	ks_raw_lock_take(&printk_lock);
	/* The unfinished line counts as one more. */
	n = nlines + (open_len > 0);
	ks_raw_lock_give(&printk_lock);
	return n;
}

const char *ks_printk_line(int i, int *level)
{
	const char *text = 0;

	ks_raw_lock_take(&printk_lock);
	/* Index nlines reads the unfinished line, terminated in place. The pointer stays owned here
	   and lasts until ks_printk_clear or the drop of the oldest half, or, for the open line, until
	   a later printk writes over it. */
	if (i >= 0 && i < nlines) {
		text = lines[i].text;
		if (level)
			*level = lines[i].level;
	} else if (i == nlines && open_len > 0) {
		open_text[open_len] = 0;
		text = open_text;
		if (level)
			*level = open_level;
	}
	ks_raw_lock_give(&printk_lock);
	return text;
}

int ks_printk_find(int from, const char *text)
{
	int i, n = ks_printk_count();

	/* Substrings are matched against the whole text, level prefix included; the first index at or
	   after from is returned, or -1. */
	for (i = from < 0 ? 0 : from; i < n; i++) {
		const char *line = ks_printk_line(i, 0);

		if (line && strstr(line, text))
			return i;
	}
	return -1;
}

int ks_printk_count_matching(const char *text)
{
	int i, n = ks_printk_count(), found = 0;

	for (i = 0; i < n; i++) {
		const char *line = ks_printk_line(i, 0);

		if (line && strstr(line, text))
			found++;
	}
	return found;
}

void ks_printk_clear(void)
{
	int i;

	/* Frees the texts but keeps the array and its capacity; the unfinished line is discarded too. */
	ks_raw_lock_take(&printk_lock);
	for (i = 0; i < nlines; i++)
		ksh_free(lines[i].text);
	nlines = 0;
	open_len = 0;
	ks_raw_lock_give(&printk_lock);
}

void ks_printk_echo(int on)
{
	echo = on ? 1 : 0;
}
