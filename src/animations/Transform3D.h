#pragma once

#include <QPointF>
#include <QTransform>

#include <array>

// A 4 × 4 transform in the layer conventions the animation catalogue is
// written in: points are row vectors multiplied on the left (p' = p · M), the
// translation sits in m41…m43 and m34 is the perspective term. Coordinates
// are screen points with y pointing down, relative to the item's centre.
class Transform3D
{
public:
    // Row-major: m[0] = m11, m[1] = m12, …, m[15] = m44.
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    static Transform3D identity() { return {}; }
    static Transform3D fromRows(const std::array<double, 16> &rows);
    static Transform3D makeScale(double sx, double sy, double sz);
    static Transform3D makeTranslation(double tx, double ty, double tz);
    // Rotation by `angle` radians about the axis (x, y, z), normalised first;
    // a zero axis gives the identity.
    static Transform3D makeRotation(double angle, double x, double y, double z);

    // `a` applied first, then `b`.
    static Transform3D concat(const Transform3D &a, const Transform3D &b);
    // The rotation applied before this transform, the way the layer API's
    // rotate operation builds it.
    Transform3D rotated(double angle, double x, double y, double z) const;
    // The translation applied before this transform.
    Transform3D translated(double tx, double ty, double tz) const;

    double at(int row, int column) const { return m[size_t((row - 1) * 4 + (column - 1))]; }
    bool isIdentity() const { return *this == Transform3D(); }

    // Where a point of the flat (z = 0) item lands on the screen plane, after
    // the perspective division.
    QPointF map(const QPointF &point) const;
    // The same projection as a 2D projective transform.
    QTransform toQTransform() const;

    // Element by element linear blend: the key frames this is used between
    // are close together.
    static Transform3D interpolate(const Transform3D &from, const Transform3D &to, double fraction);

    bool operator==(const Transform3D &) const = default;
};
