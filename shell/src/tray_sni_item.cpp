/*
 * Exports a single StatusNotifierItem object on a D-Bus connection and passes what arrives there
 * to the item it was meant for. `ensure_registered` puts the object on the bus; its handler then
 * asks `ItemObject::item_for` with the name a call was sent to and hands the call to that item's
 * `on_call`, which has to answer it. `icon_pixmaps` stands apart from this path and turns a pixbuf
 * into the value form of the IconPixmap property.
 */
#include "tray_sni_item.hpp"

#include <string>

namespace shell::tray::sni {
namespace {

// GDBus checks incoming calls against this description: a method not listed, or arguments of other
// types, gets an error reply before the handler runs. A method added here needs its counterpart in
// the items' `on_call`.
constexpr const char* ITEM_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

GVariant* icon_pixmaps(GdkPixbuf* icon) {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (icon != nullptr) {
    // The result is a new pixbuf with four bytes a pixel, even if the icon had no alpha, which the
    // fixed step of 4 below relies on.
    sys::Ref<GdkPixbuf> rgba = sys::adopt(gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0));
    const int width = gdk_pixbuf_get_width(rgba.get()), height = gdk_pixbuf_get_height(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
    std::string argb;
    argb.reserve(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows may be padded, so the row offset comes from the stride, not from width * 4: with a
        // stride of 16, pixel x=2, y=1 starts at byte 16 + 8 = 24.
        const guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * 4;
        // Alpha moves to the front: R, G, B, A bytes 10, 20, 30, 255 go out as 255, 10, 20, 30, on
        // a machine of either byte order.
        argb.push_back(char(p[3]));
        argb.push_back(char(p[0]));
        argb.push_back(char(p[1]));
        argb.push_back(char(p[2]));
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&pixmaps);
}

std::expected<void, std::string> ItemObject::ensure_registered(GDBusConnection* bus) {
  // Another connection than the stored one falls through and gets a registration of its own.
  if (object_id != 0 && connection.get() == bus) return {};
  g_autoptr(GError) error = nullptr;
  // Parsed once and kept: the registration refers to it for the life of the connection.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(ITEM_XML, &error);
  if (node == nullptr) return std::unexpected(std::string(error ? error->message : "bad interface"));
  // No property getter: property reads come to `method_call` too, which knows the bus name
  // they were sent to.
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
          GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
        const char* destination =
            g_dbus_message_get_destination(g_dbus_method_invocation_get_message(invocation));
        Item* item = ItemObject::get().item_for(destination);
        // Null means that no items are left, since an unknown name falls back to the oldest one.
        // The caller still needs a reply, or it would wait for its timeout.
        if (item == nullptr) {
          return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                                       "No status notifier item here");
        }
        item->on_call(interface, method, params, invocation);
      },
      nullptr,
      nullptr,
      {}};
  object_id = g_dbus_connection_register_object(bus, ITEM_PATH, node->interfaces[0], &vtable, nullptr,
                                                nullptr, &error);
  // GIO returns 0 on failure; with the id at 0, the next call tries again.
  if (object_id == 0) {
    connection.reset();
    return std::unexpected(std::string(error ? error->message : "cannot export the item"));
  }
  connection = sys::retain(bus);
  return {};
}

}  // namespace shell::tray::sni
