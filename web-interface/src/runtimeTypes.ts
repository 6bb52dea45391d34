// What every part of a window is handed: its transport to the program, the
// service's clients and the store. `createRuntime` (runtime.ts) builds it;
// the parts it starts take it from here, so that none imports the runtime.
import type { i18n } from "i18next";
import type { Events } from "./ipc/events";
import type { Invoker } from "./ipc/invoker";
import type { Transport } from "./ipc/transport";
import type { Team } from "./model/records";
import type { ServiceApi } from "./service/api";
import type { Request } from "./service/request";
import type { ReconnectingSocket, Subscriptions } from "./service/socket";
import type { Store } from "./store";

export interface Runtime {
  transport: Transport;
  invoker: Invoker;
  events: Events;
  request: Request;
  api: ServiceApi;
  subscriptions: Subscriptions;
  socket: ReconnectingSocket;
  store: Store;
  i18n: i18n;
  isMain: boolean;
  openInBrowser(url: string): Promise<void>;
  logout(): Promise<void>;
  signedIn(jwt: string, user: unknown, team: Team): Promise<void>;
  initialise(): Promise<void>;
  reloadUser(): Promise<void>;
}
