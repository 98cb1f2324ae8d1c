# A headless Wayland desktop for the share scripts, on top of lib.sh: sway
# (software rendering, one 640 x 480 output in $wl_background) with a foot
# window of $wl_window_colour at 0,0 320 x 240 that keeps redrawing, a
# session bus of its own (nothing is started on demand), PipeWire,
# WirePlumber, the desktop portal with its wlroots backend (which picks the
# one output without a chooser), and an Xwayland of the test's own as
# $DISPLAY for the program. sway refuses to run as root: it runs as
# $wl_uid, which needs no account.

wl_uid=${wl_uid:-701}
wl_background=c03020
wl_window_colour=20c040

# start_wayland_desktop <shim>: <shim> is the portal backend's preload
# library (tests/e2e/screencopy_shm_shim.c).
start_wayland_desktop() {
  local shim=$1
  export HOME="$work/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_STATE_HOME="$HOME/.local/state" XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
  export WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman
  mkdir -p "$XDG_CONFIG_HOME"/{sway,foot,xdg-desktop-portal-wlr}
  # sway's uid reaches its config and runtime folder.
  chmod 0755 "$work"
  chown "$wl_uid:$wl_uid" "$XDG_RUNTIME_DIR"
  cat >"$XDG_CONFIG_HOME/sway/config" <<EOF
xwayland disable
output HEADLESS-1 resolution 640x480 position 0 0 bg #$wl_background solid_color
default_border none
default_floating_border none
for_window [title="wayland-window"] floating enable, resize set 320 240, move position 0 0
# A still screen gives the portal no frames: the window keeps drawing
# (a counter in its top line).
exec foot --config=$XDG_CONFIG_HOME/foot/foot.ini --title=wayland-window sh -c 'i=0; while :; do i=\$((i+1)); printf "\\r%d" \$i; sleep 0.1; done'
EOF
  cat >"$XDG_CONFIG_HOME/foot/foot.ini" <<EOF
font=DejaVu Sans Mono:size=10
pad=0x0
[colors]
background=$wl_window_colour
foreground=000000
EOF
  printf '[screencast]\noutput_name=HEADLESS-1\nmax_fps=30\nchooser_type=none\n' \
    >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
  setpriv --reuid="$wl_uid" --regid="$wl_uid" --clear-groups --inh-caps=-all --bounding-set=-all \
    sway -d >"$work/sway.log" 2>&1 &
  pids+=($!)
  wait_until 20 test -S "$XDG_RUNTIME_DIR/wayland-1" || fail "sway did not start: $(tail -5 "$work/sway.log")"
  export WAYLAND_DISPLAY=wayland-1
  SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock)
  export SWAYSOCK
  wait_until 20 wl_window_mapped || fail "the Wayland window was not mapped"

  start_private_bus
  PIPEWIRE_CORE=pipewire-0 pipewire >"$work/pipewire.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -S "$XDG_RUNTIME_DIR/pipewire-0" || fail "PipeWire did not start"
  # It links the portal's node to whoever reads it.
  wireplumber >"$work/wireplumber.log" 2>&1 &
  pids+=($!)
  wait_until 10 wl_wireplumber_up || fail "WirePlumber did not start"
  LD_PRELOAD="$shim" /usr/libexec/xdg-desktop-portal-wlr -l DEBUG >"$work/xdpw.log" 2>&1 &
  pids+=($!)
  /usr/libexec/xdg-permission-store >"$work/permission-store.log" 2>&1 &
  pids+=($!)
  wait_until 10 bus_has org.freedesktop.impl.portal.desktop.wlr || fail "the portal backend did not start"
  wait_until 10 bus_has org.freedesktop.impl.portal.PermissionStore || fail "the permission store did not start"
  /usr/libexec/xdg-desktop-portal >"$work/xdp.log" 2>&1 &
  pids+=($!)
  wait_until 10 bus_has org.freedesktop.portal.Desktop || fail "the desktop portal did not start"

  # The program's X display, a client of the compositor. Its windows live
  # there (sway's own X window manager serves only sway's Xwayland), which
  # is enough: the share shows the compositor's output.
  local fd_file="$work/xwayland-display"
  Xwayland -rootless -noreset -displayfd 3 -nolisten tcp 3>"$fd_file" >"$work/xwayland.log" 2>&1 &
  pids+=($!)
  wait_until 10 test -s "$fd_file" || fail "Xwayland did not start: $(tail -5 "$work/xwayland.log")"
  export DISPLAY=":$(cat "$fd_file")"
  wait_until 10 xprop -root >/dev/null 2>&1 || fail "Xwayland does not answer"
}

# A session bus of the test's own in place of the one it runs in, which
# would start the desktop's installed services on demand: its one service
# folder is empty, so only what the test starts answers.
start_private_bus() {
  mkdir -p "$work/dbus-services"
  cat >"$work/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/dbus-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  dbus-daemon --nofork --config-file="$work/dbus.conf" >"$work/dbus.log" 2>&1 &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  wait_until 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId \
    >/dev/null 2>&1 || fail "the session bus did not start"
}

wl_window_mapped() { swaymsg -t get_tree 2>/dev/null | grep -q '"name": "wayland-window"'; }
wl_wireplumber_up() { pw-cli ls Client 2>/dev/null | grep -qi wireplumber; }
bus_has() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:"$1" 2>/dev/null | grep -q 'boolean true'
}
