#pragma once

#include "backend/BackendTypes.h"
#include "backend/FieldValue.h"

#include <QString>
#include <QTest>

// Failure messages and checks shared by the backend tests.

template <typename T> QString describe(const Outcome<T> &outcome)
{
    return outcome.ok() ? QStringLiteral("ok") : outcome.error().fullDescription();
}

template <typename T> int codeOf(const Outcome<T> &outcome)
{
    return outcome.ok() ? 0 : outcome.error().code;
}

inline QString describe(const FieldMap &fields)
{
    return FieldValue(fields).debugString();
}

// QVERIFY2 builds its message even when the check passes: these build it only
// from what is safe to read either way.
#define CHECK_OK(expression)                                                                       \
    do {                                                                                           \
        const auto checkedOutcome = (expression);                                                  \
        QVERIFY2(checkedOutcome.ok(), qPrintable(describe(checkedOutcome)));                       \
    } while (false)

#define COMPARE_FIELDS(actual, expected)                                                           \
    QVERIFY2((actual) == (expected),                                                               \
             qPrintable(                                                                           \
                 QStringLiteral("got %1, expected %2").arg(describe(actual), describe(expected))))
