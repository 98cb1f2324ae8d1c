// The update banner in the main page. The three holes are JSON string
// literals: the label, the button's text and the message text it posts.
(() => {
  const label = __TESSARON_LABEL__;
  const buttonText = __TESSARON_BUTTON__;
  const message = __TESSARON_MESSAGE__;
  const old = document.getElementById("tessaron-update");
  if (old) old.remove();
  const box = document.createElement("div");
  box.id = "tessaron-update";
  box.setAttribute("style",
    "position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;gap:12px;align-items:center;" +
    "padding:10px 14px;border-radius:8px;background:#5865f2;color:#fff;font:500 14px system-ui,sans-serif;" +
    "box-shadow:0 8px 24px rgba(0,0,0,.35)");
  const text = document.createElement("span");
  text.textContent = label;
  box.appendChild(text);
  const button = document.createElement("button");
  button.textContent = buttonText;
  button.setAttribute("style",
    "border:0;border-radius:4px;padding:6px 10px;background:rgba(255,255,255,.2);color:#fff;font:inherit;" +
    "cursor:pointer");
  button.addEventListener("click", () => window.ipc.postMessage(message));
  box.appendChild(button);
  const close = document.createElement("button");
  close.textContent = "\u2715";
  close.setAttribute("aria-label", "Later");
  close.setAttribute("style", "border:0;background:none;color:#fff;cursor:pointer;font:inherit");
  close.addEventListener("click", () => box.remove());
  box.appendChild(close);
  document.documentElement.appendChild(box);
})();
