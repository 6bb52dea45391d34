import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { Provider } from "react-redux";
import { App } from "./App";
import { hideNativeLoading, RuntimeContext } from "./context";
import { installGuards } from "./guards";
import { createI18n } from "./i18n";
import { languageKey, pickLanguage } from "./i18n/language";
import { pickTransport } from "./ipc/transport";
import { createRuntime, registerListeners } from "./runtime";
import { storage } from "./storage";
import { createStore, kCrossWindowEvent, parts } from "./store";
import "./styles.css";

async function start() {
  const i18n = await createI18n(pickLanguage(storage.getItem(languageKey), navigator.language));
  document.documentElement.lang = i18n.language;
  i18n.on("languageChanged", (language) => (document.documentElement.lang = language));
  const transport = await pickTransport();
  const store = createStore(transport.label, (action) =>
    transport.emit(kCrossWindowEvent, action).catch((error) => console.error("Failed to dispatch action", error)),
  );
  const avatar = storage.getItem("selectedAvatarId");
  if (avatar) store.dispatch(parts.avatars.actions.selected(avatar));
  const runtime = createRuntime(transport, store, i18n);
  void runtime.initialise();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Provider store={store}>
        <I18nextProvider i18n={i18n}>
          <RuntimeContext.Provider value={runtime}>
            <App />
          </RuntimeContext.Provider>
        </I18nextProvider>
      </Provider>
    </StrictMode>,
  );
  setTimeout(hideNativeLoading, 100);
  await registerListeners(runtime);
  installGuards(runtime.invoker.invoke, runtime.openInBrowser);
}

start().catch((error) => {
  console.error("Start-up failed", error);
  hideNativeLoading();
  const root = document.getElementById("root");
  if (root) root.textContent = String(error instanceof Error ? error.message : error);
});
