/*
 * The restore tool's one exception: thrown only by the file tests when
 * stat() fails for a reason other than a missing file, and caught by main,
 * which prints "FATAL ERROR: " and the message and ends with status 1.
 */
#ifndef DBRESTORE_ERROREXCEPTION_H
#define DBRESTORE_ERROREXCEPTION_H

class ErrorException {
public:
    /* The message is formatted into a new string, which is never freed
     * (copies of a thrown exception share it; the program ends soon). */
    explicit ErrorException(const char *format, ...) __attribute__((format(printf, 2, 3)));
    ~ErrorException();

    const char *getMessage() const;

private:
    char *message;
};

#endif
