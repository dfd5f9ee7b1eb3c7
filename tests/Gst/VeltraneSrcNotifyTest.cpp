// veltranesrc's notifications: whoever listens to one form of gain or offset
// (the text or the level) hears when the other form changes it. A program of
// its own: the element's other test program runs its tests under the debug
// leak checker, which fails at their exit when this one is linked beside them.
#include <map>
#include <string>

#include "GstTestSupport.h"

namespace {

TEST(SrcNotifyTest, EachFormOfALevelNotifiesTheOther) {
  GstSetup::init();
  GstElement* src = gst_element_factory_make("veltranesrc", nullptr);
  ASSERT_NE(nullptr, src);
  gst_object_ref_sink(src);
  std::map<std::string, int> heard;
  auto onNotify = +[](GObject*, GParamSpec* spec, gpointer data) {
    ++(*static_cast<std::map<std::string, int>*>(data))[g_param_spec_get_name(spec)];
  };
  g_signal_connect(src, "notify", G_CALLBACK(onNotify), &heard);
  g_object_set(src, "gain", "2", nullptr);
  g_object_set(src, "offset-level", 5.0, nullptr);
  EXPECT_EQ((std::map<std::string, int>{
                {"gain", 1}, {"gain-level", 1}, {"offset", 1}, {"offset-level", 1}}),
            heard);
  heard.clear();
  g_object_set(src, "gain-level", 2.0, nullptr);  // the same text: "2"
  g_object_set(src, "gain", "abc", nullptr);      // refused, not stored
  // Each its own notify of the set, nothing more.
  EXPECT_EQ((std::map<std::string, int>{{"gain", 1}, {"gain-level", 1}}), heard);
  gst_object_unref(src);
}

}  // namespace
