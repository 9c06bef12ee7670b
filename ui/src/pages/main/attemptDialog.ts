/** What the connect flow asks of the attempt dialog. */
export interface AttemptDialogApi {
  startConnect(total: number): void;
  nextConnect(): void;
  connectFailed(message: string): void;
  connectSuccess(): void;
}

export const ATTEMPT_COUNT_LABEL = '尝试次数: ';
export const FALLBACK_TO_AUTO_TEXT = '连接失败，尝试切换到自动模式并连接。仍然失败的话，请发送工单';
