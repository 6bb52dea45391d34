declare const __SERVICE_URL__: string;
declare const __WEBSITE_URL__: string;
declare const __STATUS_URL__: string;
declare module "*.svg" {
  const url: string;
  export default url;
}
