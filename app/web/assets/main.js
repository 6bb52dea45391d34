// Stand-in for the web interface: waits until the program's state is ready
// and says so.
const status = document.getElementById("status");

async function waitForState() {
  for (;;) {
    try {
      if (await window.__QUILLMOOR__.invoke("is_app_state_ready", {})) {
        status.textContent = "Ready";
        return;
      }
    } catch (error) {
      status.textContent = String(error);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

waitForState();
