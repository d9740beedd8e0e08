# Deployment hosts of the server environments: replaceable at build time by a cache
# variable of the same name and at run time by BREVINDAL_<NAME>. Schemes, ports and
# paths are fixed in the code; only the hosts are deployment data.
brevindal_deployment_setting(client_runtime DEV_SERVER_ADDRESS "10.20.30.40")
brevindal_deployment_setting(client_runtime RD_SERVER_HOST "rd.brevindal.example")
brevindal_deployment_setting(client_runtime PD_SERVER_HOST "api.brevindal.example")
brevindal_deployment_setting(client_runtime PD_SERVER_ADDRESS "192.0.2.10")
brevindal_deployment_setting(client_runtime ALIYUN_TEST_SERVER_HOST "cloudtest.brevindal.example")
brevindal_deployment_setting(client_runtime OSPRAY_HOST_RD "ospray.rd.brevindal.example")
brevindal_deployment_setting(client_runtime OSPRAY_HOST_PD "ospray.brevindal.example")
brevindal_deployment_setting(client_runtime WSPUSH_HOST_RD "push.rd.brevindal.example")
brevindal_deployment_setting(client_runtime WSPUSH_HOST_PD "push.brevindal.example")
brevindal_deployment_setting(client_runtime HOME_PAGE_HOST_RD "www.rd.brevindal.example")
brevindal_deployment_setting(client_runtime HOME_PAGE_HOST_PD "www.brevindal.example")
brevindal_deployment_setting(client_runtime GAME_HOST_RD "game.rd.brevindal.example")
brevindal_deployment_setting(client_runtime GAME_HOST_PD "game.brevindal.example")
brevindal_deployment_setting(client_runtime CDN_HOST "cdn.brevindal.example")
