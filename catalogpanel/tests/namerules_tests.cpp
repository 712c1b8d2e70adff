// The family's naming rules without widgets.
#include <gtest/gtest.h>

#include <vector>

#include "catalogpanel/namerules.h"

namespace {

using catalogpanel::NameCheck;

// A family name begins with "vorn" in any letter case, even without the underscore, but not after
// a leading space or the panel's mark. Only the exact default and simulation names, in any case,
// are resettable. Suffixed forms and "vorn_template" are not.
TEST(CatalogPanelNames, FamilyAndResettable) {
    struct Case {
        const char* name;
        bool family;
        bool resettable;
    };
    const std::vector<Case> cases = {
        {"vorn_default", true, true},   {"VORN_DEFAULT", true, true},      {"Vorn_Simulation", true, true},
        {"vorn_default_old", true, false}, {"vorn_defaults", true, false}, {" vorn_default", false, false},
        {"vorn", true, false},          {"vornx", true, false},            {"VORN_plant", true, false},
        {"vorn_template", true, false}, {"postgres", false, false},        {"template1", false, false},
        {"🔗 vorn_a", false, false},     {"", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(catalogpanel::is_family_name(name), c.family);
        EXPECT_EQ(catalogpanel::is_resettable(name), c.resettable);
    }
}

// Each name is built to fail one rule and every earlier one passes, so the results fix the order.
// "vorn_a b" is reported as Duplicate although it also holds a space, and 63 bytes is valid while
// 64 is TooLong.
TEST(CatalogPanelNames, ChecksComeInTheirOrder) {
    const QStringList existing = {"vorn_a b"};
    EXPECT_EQ(catalogpanel::check_new_name("", existing), NameCheck::Empty);
    EXPECT_EQ(catalogpanel::check_new_name("x y", existing), NameCheck::NoPrefix);
    EXPECT_EQ(catalogpanel::check_new_name("vorn_a b", existing), NameCheck::Duplicate);
    EXPECT_EQ(catalogpanel::check_new_name("vorn_a c", existing), NameCheck::BadCharacter);
    EXPECT_EQ(catalogpanel::check_new_name("vorn_" + QString(59, QLatin1Char('a')), existing), NameCheck::TooLong);
    EXPECT_EQ(catalogpanel::check_new_name("vorn_" + QString(58, QLatin1Char('a')), existing), NameCheck::Valid);
}

}  // namespace
