// Addresses of the service, its website and its status page: settings of
// the build (the local stand-in by default). A page opened outside the
// program may be pointed elsewhere by whoever opens it; inside the program,
// only the program itself sets them (before the page's scripts run), when it
// was started against another service.

declare global {
  interface Window {
    __QUILLMOOR_SERVICE__?: { service?: string; website?: string; status?: string };
  }
}

const trim = (url: string) => url.replace(/\/+$/, "");
const override = () => (typeof window !== "undefined" ? window.__QUILLMOOR_SERVICE__ : undefined) ?? {};

export const serviceUrl = () => trim(override().service ?? __SERVICE_URL__);
export const websiteUrl = () => trim(override().website ?? __WEBSITE_URL__);
export const statusUrl = () => trim(override().status ?? __STATUS_URL__);
export const restBase = () => `${serviceUrl()}/api`;
export const websocketBase = () => serviceUrl().replace(/^http/, "ws");
